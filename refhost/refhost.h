// The reference host: stands in for the platform the module runs on. It
// provides the six host services (memory handles, option lookup, XMP reader),
// stream objects over files and memory with window and inflate streams,
// output routines that hand each call to a sink as it happens (a recorder
// that keeps them is one sink), and a driver that runs one document through
// the full calling order. Tests, the tool, fuzzing and benchmarks use it.
// Each concept has its own header, included here: memory.h (the memory
// service and its account), options.h (the option lookup), streams.h (stream
// objects and their settings), xmp_reader.h (the XMP reader), module.h
// (loading the module), output.h (the output routines, their sink and the
// recorder), document.h (the document driver).
#pragma once

#include "refhost/document.h"
#include "refhost/memory.h"
#include "refhost/module.h"
#include "refhost/options.h"
#include "refhost/output.h"
#include "refhost/streams.h"
#include "refhost/xmp_reader.h"
