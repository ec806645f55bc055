// The option lookup: UTGetOption answers from the OptionSet the host passed as
// the fourth open word, and counts the calls it sees.
#include "refhost/options.h"
#include "pngfilter/host_services.h"
#include "refhost/edge.h"

namespace {

int32_t GetOption(void* optionSet, uint32_t id, uint32_t* value, uint32_t* size) {
  if (optionSet == nullptr)
    return refhost::kOptionFailed;
  auto* set = static_cast<refhost::OptionSet*>(optionSet);
  set->calls++;
  if (value == nullptr || size == nullptr || *size < sizeof(uint32_t))
    return refhost::kOptionFailed;
  auto it = set->values.find(id);
  if (it == set->values.end())
    return refhost::kOptionFailed;  // value left as the caller preset it
  *value = it->second;
  *size = sizeof(uint32_t);
  return 0;
}

}  // namespace

extern "C" int32_t UTGetOption(void* optionSet, uint32_t id, uint32_t* value, uint32_t* size) {
  return refhost::AtEdge("the option lookup", refhost::kOptionFailed,
                         [&] { return GetOption(optionSet, id, value, size); });
}
