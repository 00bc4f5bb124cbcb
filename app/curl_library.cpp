/*
 * Finds libcurl at run time and hands out its functions as a table of pointers. CurlLibrary::get
 * runs load on the first call only; load opens the library, looks up each function by name,
 * initialises libcurl and fills the table. Each failure on the way comes back as a message instead
 * of a table.
 */
#include "app/curl_library.h"

#include <dlfcn.h>
#include <string>

namespace {

// The soname the -dev package links against, whichever TLS flavour is installed.
constexpr const char* kLibraries[] = {"libcurl.so.4", "libcurl-gnutls.so.4"};

template <class F> bool resolve(void* library, const char* name, F& function)
{
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

Expected<const CurlLibrary*> load()
{
    // The names are tried in order and the first that loads wins; when none does, dlerror tells of
    // the last one tried. The handle is not closed, as the pointers in the table need the library
    // to stay mapped.
    void* library = nullptr;
    for (const char* name : kLibraries)
        if ((library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)))
            break;
    if (!library)
        return unexpected(std::string("cannot load libcurl to reach the service (") + ::dlerror() +
                          "); install the package libcurl4");
    static CurlLibrary curl{};
    const bool found = resolve(library, "curl_easy_init", curl.easyInit) &&
                       resolve(library, "curl_easy_cleanup", curl.easyCleanup) &&
                       resolve(library, "curl_easy_setopt", curl.easySetopt) &&
                       resolve(library, "curl_easy_perform", curl.easyPerform) &&
                       resolve(library, "curl_easy_getinfo", curl.easyGetinfo) &&
                       resolve(library, "curl_easy_strerror", curl.easyStrerror) &&
                       resolve(library, "curl_slist_append", curl.slistAppend) &&
                       resolve(library, "curl_slist_free_all", curl.slistFreeAll);
    decltype(&::curl_global_init) globalInit = nullptr;
    if (!found || !resolve(library, "curl_global_init", globalInit))
        return unexpected("the libcurl found lacks a function this program calls");
    // Once, before any handle, with no other thread using the library yet.
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return unexpected("libcurl cannot be initialised");
    return &curl;
}

}  // namespace

Expected<const CurlLibrary*> CurlLibrary::get()
{
    // The language runs this initialiser once, with other threads waiting for it. A failure is
    // kept as well, so later calls return the same reason without another try.
    static const Expected<const CurlLibrary*> loaded = load();
    return loaded;
}
