/* A header that pvn_kept(void) mentions in a comment only. */
#ifndef DIFFERS_H
#define DIFFERS_H
#define PVN_API
PVN_API int pvn_kept(void);
PVN_API int pvn_only_declared(int a);
PVN_API int pvn_twice
    (void);
PVN_API int pvn_twice(void);
#if 0
PVN_API int pvn_switched_off(void);
#endif
#endif
