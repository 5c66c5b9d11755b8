#include "base/shared_library.h"

#include <dlfcn.h>

namespace plat {

void* openLibrary(const char* file)
{
    // Every symbol bound now: a missing one shows here, not in the middle of an operation.
    return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

void* symbolOf(void* library, const char* name)
{
    return dlsym(library, name);
}

} // namespace plat
