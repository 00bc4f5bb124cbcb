#pragma once

#include "serial/expected.h"

// The checks of curl's own header turn curl_easy_setopt into a macro; the calls here go
// through pointers, which those checks cannot follow.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

// libcurl, loaded the first time a service is to be reached: the window and --send start
// without it and the TLS and protocol libraries it brings, which they need only then.
struct CurlLibrary {
    decltype(&::curl_easy_init) easyInit;
    decltype(&::curl_easy_cleanup) easyCleanup;
    decltype(&::curl_easy_setopt) easySetopt;
    decltype(&::curl_easy_perform) easyPerform;
    decltype(&::curl_easy_getinfo) easyGetinfo;
    decltype(&::curl_easy_strerror) easyStrerror;
    decltype(&::curl_slist_append) slistAppend;
    decltype(&::curl_slist_free_all) slistFreeAll;

    // Loaded and initialised once for the process; the reason when it cannot be.
    static Expected<const CurlLibrary*> get();
};
