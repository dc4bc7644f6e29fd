// Objects of static storage in the client are built without destructors (-fno-c++-static-destructors under clang):
// the runtime's threads run on while the process exits, so nothing they may touch is torn down under them.
#pragma once

// For a thread-local object that holds memory: still destroyed when its thread ends (threads that call in come and
// go; the runtime's own never end).
#if defined(__clang__)
#define KAVELO_THREAD_DESTROY [[clang::always_destroy]]
#else
#define KAVELO_THREAD_DESTROY
#endif
