#pragma once
// The mark of the library's C entry points (C_*, C_GetFunctionList, SKF_*, E_GetAuxFunctionList): the
// only symbols it exports; everything else is hidden by the build's default visibility.
#define KEYCORE_EXPORT extern "C" __attribute__((visibility("default")))
