// The module, loaded with dlopen or linked in.
#pragma once

#include <string>

#include "pngfilter/vw_api.h"

namespace refhost {

struct Module {
  void* handle = nullptr;  // dlopen handle, or null when linked in
  VwRtnTable rtns{};
  VwGetRtnsFn getRtns = nullptr;
  void (*soDummy)(void) = nullptr;
  std::string error;  // why loading failed

  bool ok() const { return getRtns != nullptr; }
};
Module LoadModule(const std::string& path);  // dlopen; error set on failure
Module LinkedModule(VwGetRtnsFn getRtns, void (*soDummy)(void));
void UnloadModule(Module& m);

}  // namespace refhost
