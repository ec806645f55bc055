// The sets of row forms as a test parameter: every set this processor runs,
// from the one an instance chooses down to the scalar forms, each named as
// the set names itself ("avx2", "sse2", "scalar").
#ifndef PNGFILTER_TESTS_SUPPORT_ROW_FORMS_PARAM_H_
#define PNGFILTER_TESTS_SUPPORT_ROW_FORMS_PARAM_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "decode/row_forms.h"

// GoogleTest prints a set by its name, not its address.
inline void PrintTo(const RowForms* forms, std::ostream* os) {
  *os << (forms != nullptr ? forms->name : "none");
}

namespace testpng {

inline std::vector<const RowForms*> RunnableRowForms() {
  std::vector<const RowForms*> sets;
  for (const RowForms* f = ChooseRowForms(); f != nullptr; f = f->plainer)
    sets.push_back(f);
  return sets;
}

inline std::string RowFormsName(const testing::TestParamInfo<const RowForms*>& info) {
  return info.param->name;
}

}  // namespace testpng

#endif  // PNGFILTER_TESTS_SUPPORT_ROW_FORMS_PARAM_H_
