/* A compile-time check of a boundary record's layout, accepted by C++ and by
 * C99 and later. C11 and C++ have a static assertion; C99 gets an array
 * declaration whose size turns negative when the check fails. Every passing
 * check redeclares the same array with the same size, which C allows. */
#ifndef PNGFILTER_LAYOUT_CHECK_H_
#define PNGFILTER_LAYOUT_CHECK_H_

#if defined(__cplusplus)
#define PNGFILTER_LAYOUT_CHECK(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define PNGFILTER_LAYOUT_CHECK(cond, msg) _Static_assert(cond, msg)
#else
#define PNGFILTER_LAYOUT_CHECK(cond, msg) extern char pngfilter_layout_check[(cond) ? 1 : -1]
#endif

#endif /* PNGFILTER_LAYOUT_CHECK_H_ */
