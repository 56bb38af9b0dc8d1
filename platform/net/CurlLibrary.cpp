/*
 * Loads libcurl on first use, runs its global initialization once, and gathers the routines this
 * layer calls into one table that lasts for the rest of the process. Every caller gets the same
 * table.
 */
#include "platform/net/CurlLibrary.h"

#include "platform/system/SharedLibrary.h"

namespace platform::net {

const CurlLibrary& curlLibrary() {
    // A function-local static is initialized exactly once, even when several threads make the
    // first call at the same time. If the initializer throws, the next call tries again.
    static const CurlLibrary library = [] {
        // The version the headers describe: libcurl's interface has kept this name since 2006.
        const system::SharedLibrary curl("libcurl.so.4");
        const decltype(&curl_global_init) globalInit = curl.routine("curl_global_init");
        // curl_global_init must run before any other libcurl routine, so it runs here, before the
        // table is handed out.
        globalInit(CURL_GLOBAL_DEFAULT);
        return CurlLibrary{
            .easyInit = curl.routine("curl_easy_init"),
            .easyCleanup = curl.routine("curl_easy_cleanup"),
            .easySetopt = curl.routine("curl_easy_setopt"),
            .easyPerform = curl.routine("curl_easy_perform"),
            .easyGetinfo = curl.routine("curl_easy_getinfo"),
            .easyStrerror = curl.routine("curl_easy_strerror"),
            .slistAppend = curl.routine("curl_slist_append"),
            .slistFreeAll = curl.routine("curl_slist_free_all"),
            .url = curl.routine("curl_url"),
            .urlCleanup = curl.routine("curl_url_cleanup"),
            .urlSet = curl.routine("curl_url_set"),
            .urlGet = curl.routine("curl_url_get"),
            .free = curl.routine("curl_free"),
        };
    }();
    return library;
}

}  // namespace platform::net
