// The module, loaded with dlopen or linked in.
#pragma once

#include <string>

#include "pngfilter/vw_api.h"

namespace refhost {

// Owns its dlopen handle and closes it when it goes: it can be moved, not
// copied (a copy would close the handle twice).
struct Module {
  void* handle = nullptr;  // dlopen handle, or null when linked in
  VwRtnTable rtns{};
  VwGetRtnsFn getRtns = nullptr;
  void (*soDummy)(void) = nullptr;
  std::string error;  // why loading failed

  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  ~Module();

  bool ok() const { return getRtns != nullptr; }
};
Module LoadModule(const std::string& path);  // dlopen; error set on failure
Module LinkedModule(VwGetRtnsFn getRtns, void (*soDummy)(void));
void UnloadModule(Module& m);  // closes the handle now; harmless twice

}  // namespace refhost
