#pragma once
// Libraries the program opens when it first needs them (dlopen) instead of being linked against:
// a library used by a few operations only (the scan sounds' ALSA, the write-off journal's SQLite)
// then costs no resident memory until one of them happens. A library that cannot be opened is an ordinary state for the
// caller to handle.

namespace plat {

// Opens the library by its file name (e.g. "libasound.so.2") and keeps it loaded to the end of
// the program; nullptr when it cannot be opened.
void* openLibrary(const char* file);

// The address of `name` in the library, nullptr when it has none.
void* symbolOf(void* library, const char* name);

// Sets `fn` to the library's function `name`; false when the library has none.
template <class F>
bool resolve(void* library, F& fn, const char* name)
{
    fn = reinterpret_cast<F>(symbolOf(library, name));
    return fn != nullptr;
}

} // namespace plat
