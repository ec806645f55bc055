// Loading the module: dlopen and the two symbols a host needs (VwGetRtns,
// SODummy), or the same from a module linked into the process.
#include <dlfcn.h>

#include <utility>

#include "pngfilter/host_services.h"
#include "refhost/module.h"

namespace refhost {
namespace {

// The six host services are reached only from the loaded module, never from
// the host's own code, so a static link would leave them out. Referencing
// them here keeps them in every process that can load a module.
__attribute__((used)) void* const kHostServices[] = {
    reinterpret_cast<void*>(&SYSNativeAlloc),  reinterpret_cast<void*>(&SYSNativeLock),
    reinterpret_cast<void*>(&SYSNativeUnlock), reinterpret_cast<void*>(&SYSNativeFree),
    reinterpret_cast<void*>(&UTGetOption),     reinterpret_cast<void*>(&XMPSPutDocPropsImp),
};

// Fills the routine table; an entry point the driver calls that stays null
// makes the module unusable.
bool FillRoutines(Module& m) {
  m.rtns = VwRtnTable{};
  // The complete table: every slot the module knows.
  m.getRtns(reinterpret_cast<void**>(&m.rtns), kVwRtnsVersion);
  const VwRtnTable& r = m.rtns;
  if (!r.streamOpen || !r.streamSection || !r.streamRead || !r.streamTell || !r.streamSeek ||
      !r.getData || !r.setData || !r.localUp || !r.allocProc || !r.freeProc || !r.setUser ||
      !r.setSoRtn || !r.streamClose) {
    m.error = "VwGetRtns left an entry point the host needs empty";
    return false;
  }
  return true;
}

}  // namespace

Module::Module(Module&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)),
      rtns(std::exchange(other.rtns, VwRtnTable{})),
      getRtns(std::exchange(other.getRtns, nullptr)),
      soDummy(std::exchange(other.soDummy, nullptr)),
      error(std::move(other.error)) {}

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    UnloadModule(*this);
    handle = std::exchange(other.handle, nullptr);
    rtns = std::exchange(other.rtns, VwRtnTable{});
    getRtns = std::exchange(other.getRtns, nullptr);
    soDummy = std::exchange(other.soDummy, nullptr);
    error = std::move(other.error);
  }
  return *this;
}

Module::~Module() {
  UnloadModule(*this);
}

Module LoadModule(const std::string& path) {
  Module m;
  m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m.handle == nullptr) {
    const char* why = dlerror();
    m.error = why ? why : ("cannot load " + path);
    return m;
  }
  auto getRtns = reinterpret_cast<VwGetRtnsFn>(dlsym(m.handle, "VwGetRtns"));
  auto soDummy = reinterpret_cast<void (*)(void)>(dlsym(m.handle, "SODummy"));
  if (getRtns == nullptr) {
    m.error = path + " does not export VwGetRtns";
    UnloadModule(m);
    return m;
  }
  m.getRtns = getRtns;
  m.soDummy = soDummy;
  if (!FillRoutines(m)) {
    std::string error = m.error;
    UnloadModule(m);
    m.error = error;
  }
  return m;
}

Module LinkedModule(VwGetRtnsFn getRtns, void (*soDummy)(void)) {
  Module m;
  if (getRtns == nullptr) {
    m.error = "no VwGetRtns";
    return m;
  }
  m.getRtns = getRtns;
  m.soDummy = soDummy;
  if (!FillRoutines(m))
    m.getRtns = nullptr;
  return m;
}

void UnloadModule(Module& m) {
  if (m.handle != nullptr)
    dlclose(m.handle);
  m.handle = nullptr;
  m.getRtns = nullptr;
  m.soDummy = nullptr;
  m.rtns = VwRtnTable{};
}

}  // namespace refhost
