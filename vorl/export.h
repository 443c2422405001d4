// vorl/export.h - marks the declarations a shared build of the library
// exports; everything else stays hidden.

#ifndef VORL_EXPORT_H_
#define VORL_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define VORL_EXPORT __attribute__((visibility("default")))
#else
#define VORL_EXPORT
#endif

#endif  // VORL_EXPORT_H_
