#pragma once

#include <curl/curl.h>

namespace platform::net {

// The libcurl routines this layer calls. libcurl and the two dozen libraries it needs are loaded
// on the first call of curlLibrary(), not at start: most processes never touch the network.
struct CurlLibrary {
    decltype(&curl_easy_init) easyInit;
    decltype(&curl_easy_cleanup) easyCleanup;
    decltype(&curl_easy_setopt) easySetopt;
    decltype(&curl_easy_perform) easyPerform;
    decltype(&curl_easy_getinfo) easyGetinfo;
    decltype(&curl_easy_strerror) easyStrerror;
    decltype(&curl_slist_append) slistAppend;
    decltype(&curl_slist_free_all) slistFreeAll;
    decltype(&curl_url) url;
    decltype(&curl_url_cleanup) urlCleanup;
    decltype(&curl_url_set) urlSet;
    decltype(&curl_url_get) urlGet;
    decltype(&curl_free) free;
};

// Loads and initializes libcurl once; throws PlatformException when it cannot be loaded. Any thread may call it.
const CurlLibrary& curlLibrary();

}  // namespace platform::net
