/* What the processor runs, as the C library found it at start. */
#ifndef PNGTOOL_CPU_FEATURES_H_
#define PNGTOOL_CPU_FEATURES_H_

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when AVX2 instructions may run here, else 0 (also where it is not known). */
int pngtool_avx2_active(void);

#ifdef __cplusplus
}
#endif

#endif /* PNGTOOL_CPU_FEATURES_H_ */
