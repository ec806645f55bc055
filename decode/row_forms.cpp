// The three tables of row forms, side by side: which form of each job a set
// runs. The faster sets name a plainer set's form where they have none of
// their own (the AVX2 set runs the SSE2 grey-and-alpha splits, for one).
#include "decode/row_forms.h"

const RowForms kScalarRowForms = {
    "scalar",
    nullptr,
    scalar::kStrideOps,
    scalar::kPairOps,
    {nullptr, nullptr, nullptr},
    nullptr,
    &scalar::SplitGreyAlpha8,
    &scalar::SplitGreyAlpha16,
    &scalar::SplitRgba8,
    &scalar::SplitRgba16,
    &scalar::ReduceTo8Bits,
    &scalar::Widen2To4Bits,
    &scalar::ClampIndices,
    nullptr,
};

#if PNGFILTER_X86_FORMS
const RowForms kSse2RowForms = {
    "sse2",
    &kScalarRowForms,
    sse2::kStrideOps,
    sse2::kPairOps,
    {&sse2::EveryOther8, &sse2::EveryOther16, &sse2::EveryOther32},
    nullptr,
    &sse2::SplitGreyAlpha8,
    &sse2::SplitGreyAlpha16,
    &sse2::SplitRgba8,
    &sse2::SplitRgba16,
    &sse2::ReduceTo8Bits,
    &sse2::Widen2To4Bits,
    &sse2::ClampIndices,
    nullptr,
};

const RowForms kAvx2RowForms = {
    "avx2",
    &kSse2RowForms,
    avx2::kStrideOps,
    avx2::kPairOps,
    {&sse2::EveryOther8, &sse2::EveryOther16, &sse2::EveryOther32},
    &avx2::EveryOtherRgb,
    &sse2::SplitGreyAlpha8,
    &sse2::SplitGreyAlpha16,
    &avx2::SplitRgba8,
    &avx2::SplitRgba16,
    &sse2::ReduceTo8Bits,
    &avx2::Widen2To4Bits,
    &avx2::ClampIndices,
    &avx2::ClearUpperState,
};
#endif
