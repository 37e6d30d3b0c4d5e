// libcurl loaded on first use. The launcher is not linked against libcurl: these definitions of
// the libcurl functions it calls open the library (and, through it, its TLS, HTTP/2, IDN,
// Kerberos and LDAP libraries, some thirty in all) when a transfer first needs it, and forward
// each call. The loader would otherwise map and relocate all of them in every start, twice
// (the starter and the working copy it relaunches), before the window could show, for a version
// check that goes out only after it has. Windows links libcurl statically and has nothing to
// load, so this file is built on POSIX only.
//
// When the library cannot be opened, every function answers as libcurl does for a failed
// initialisation (a null handle, CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR), and curl_easy_strerror
// names the library and the loader's reason, so the launcher reports a failed check instead of
// not starting at all.

// The type-checking macros would replace the definitions' own names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#ifndef MOSSLARK_LIBCURL_SONAME
#error "MOSSLARK_LIBCURL_SONAME names the libcurl the build was made against"
#endif

namespace {

// The library's functions, with the very types curl/curl.h declares for ours.
struct CurlFunctions
{
    decltype(&::curl_global_init) globalInit;
    decltype(&::curl_global_cleanup) globalCleanup;
    decltype(&::curl_easy_init) easyInit;
    decltype(&::curl_easy_setopt) easySetopt;
    decltype(&::curl_easy_getinfo) easyGetinfo;
    decltype(&::curl_easy_perform) easyPerform;
    decltype(&::curl_easy_cleanup) easyCleanup;
    decltype(&::curl_easy_strerror) easyStrerror;
    decltype(&::curl_multi_init) multiInit;
    decltype(&::curl_multi_setopt) multiSetopt;
    decltype(&::curl_multi_add_handle) multiAddHandle;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle;
    decltype(&::curl_multi_perform) multiPerform;
    decltype(&::curl_multi_wait) multiWait;
    decltype(&::curl_multi_info_read) multiInfoRead;
    decltype(&::curl_multi_cleanup) multiCleanup;
    decltype(&::curl_multi_strerror) multiStrerror;
    decltype(&::curl_share_init) shareInit;
    decltype(&::curl_share_setopt) shareSetopt;
    decltype(&::curl_share_cleanup) shareCleanup;
};

std::once_flag loadOnce;
// Set once the functions are all found; `functions` is not written after that.
std::atomic<bool> loaded{false};
CurlFunctions functions{};
std::string loadFailure; // why it could not be loaded, as curl_easy_strerror tells it

template <typename Function> bool resolve(void* library, const char* name, Function& slot)
{
    slot = reinterpret_cast<Function>(::dlsym(library, name));
    if (slot)
        return true;
    const char* reason = ::dlerror();
    loadFailure = std::string(MOSSLARK_LIBCURL_SONAME " lacks ") + name + (reason ? std::string(": ") + reason : "");
    return false;
}

void load()
{
    // Local: its names stay out of the global scope, where they would meet these definitions.
    void* library = ::dlopen(MOSSLARK_LIBCURL_SONAME, RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
        const char* reason = ::dlerror();
        loadFailure =
            std::string(MOSSLARK_LIBCURL_SONAME " cannot be loaded") + (reason ? std::string(": ") + reason : "");
        return;
    }
    CurlFunctions found{};
    const bool complete = resolve(library, "curl_global_init", found.globalInit) &&
                          resolve(library, "curl_global_cleanup", found.globalCleanup) &&
                          resolve(library, "curl_easy_init", found.easyInit) &&
                          resolve(library, "curl_easy_setopt", found.easySetopt) &&
                          resolve(library, "curl_easy_getinfo", found.easyGetinfo) &&
                          resolve(library, "curl_easy_perform", found.easyPerform) &&
                          resolve(library, "curl_easy_cleanup", found.easyCleanup) &&
                          resolve(library, "curl_easy_strerror", found.easyStrerror) &&
                          resolve(library, "curl_multi_init", found.multiInit) &&
                          resolve(library, "curl_multi_setopt", found.multiSetopt) &&
                          resolve(library, "curl_multi_add_handle", found.multiAddHandle) &&
                          resolve(library, "curl_multi_remove_handle", found.multiRemoveHandle) &&
                          resolve(library, "curl_multi_perform", found.multiPerform) &&
                          resolve(library, "curl_multi_wait", found.multiWait) &&
                          resolve(library, "curl_multi_info_read", found.multiInfoRead) &&
                          resolve(library, "curl_multi_cleanup", found.multiCleanup) &&
                          resolve(library, "curl_multi_strerror", found.multiStrerror) &&
                          resolve(library, "curl_share_init", found.shareInit) &&
                          resolve(library, "curl_share_setopt", found.shareSetopt) &&
                          resolve(library, "curl_share_cleanup", found.shareCleanup);
    if (!complete) {
        // Stays open: unloading a library whose constructors have run is not worth the risk.
        return;
    }
    functions = found;
    loaded.store(true, std::memory_order_release);
}

// The library's functions, loading it on the first call; null when it cannot be loaded. Any
// thread: the first callers wait for one load.
const CurlFunctions* curl()
{
    std::call_once(loadOnce, load);
    return loaded.load(std::memory_order_acquire) ? &functions : nullptr;
}

// The functions when the library has been loaded, without loading it: cleaning up needs no
// library that nothing used.
const CurlFunctions* curlIfLoaded()
{
    return loaded.load(std::memory_order_acquire) ? &functions : nullptr;
}

// The argument that follows an option: libcurl reads it by the option's type, so it is passed on
// as that type. The type ranges are libcurl's stable ABI.
enum class ArgumentKind
{
    Long,
    Pointer,
    OffT,
    Unknown
};

ArgumentKind kindOfOption(int option)
{
    if (option < CURLOPTTYPE_OBJECTPOINT)
        return ArgumentKind::Long; // also CURLOPTTYPE_VALUES
    if (option < CURLOPTTYPE_OFF_T)
        return ArgumentKind::Pointer; // strings, lists, data and callbacks
    if (option < CURLOPTTYPE_BLOB)
        return ArgumentKind::OffT;
    if (option < CURLOPTTYPE_BLOB + 10000)
        return ArgumentKind::Pointer; // struct curl_blob*
    return ArgumentKind::Unknown;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags)
{
    const CurlFunctions* f = curl();
    return f ? f->globalInit(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup(void)
{
    if (const CurlFunctions* f = curlIfLoaded())
        f->globalCleanup();
}

CURL* curl_easy_init(void)
{
    const CurlFunctions* f = curl();
    return f ? f->easyInit() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    const CurlFunctions* f = curl();
    if (!f)
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode result = CURLE_UNKNOWN_OPTION;
    switch (kindOfOption(option)) {
    case ArgumentKind::Long:
        result = f->easySetopt(handle, option, va_arg(arguments, long));
        break;
    case ArgumentKind::Pointer:
        result = f->easySetopt(handle, option, va_arg(arguments, void*));
        break;
    case ArgumentKind::OffT:
        result = f->easySetopt(handle, option, va_arg(arguments, curl_off_t));
        break;
    case ArgumentKind::Unknown:
        break;
    }
    va_end(arguments);
    return result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    const CurlFunctions* f = curl();
    if (!f)
        return CURLE_FAILED_INIT;
    // Every piece of information is written through one pointer.
    va_list arguments;
    va_start(arguments, info);
    void* target = va_arg(arguments, void*);
    va_end(arguments);
    return f->easyGetinfo(handle, info, target);
}

CURLcode curl_easy_perform(CURL* handle)
{
    const CurlFunctions* f = curl();
    return f ? f->easyPerform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle)
{
    if (const CurlFunctions* f = curl())
        f->easyCleanup(handle);
}

const char* curl_easy_strerror(CURLcode code)
{
    const CurlFunctions* f = curl();
    if (f)
        return f->easyStrerror(code);
    return code == CURLE_FAILED_INIT ? loadFailure.c_str() : "libcurl is not loaded";
}

CURLM* curl_multi_init(void)
{
    const CurlFunctions* f = curl();
    return f ? f->multiInit() : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...)
{
    const CurlFunctions* f = curl();
    if (!f)
        return CURLM_INTERNAL_ERROR;
    va_list arguments;
    va_start(arguments, option);
    CURLMcode result = CURLM_UNKNOWN_OPTION;
    switch (kindOfOption(option)) {
    case ArgumentKind::Long:
        result = f->multiSetopt(multi, option, va_arg(arguments, long));
        break;
    case ArgumentKind::Pointer:
        result = f->multiSetopt(multi, option, va_arg(arguments, void*));
        break;
    case ArgumentKind::OffT:
        result = f->multiSetopt(multi, option, va_arg(arguments, curl_off_t));
        break;
    case ArgumentKind::Unknown:
        break;
    }
    va_end(arguments);
    return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle)
{
    const CurlFunctions* f = curl();
    return f ? f->multiAddHandle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle)
{
    const CurlFunctions* f = curl();
    return f ? f->multiRemoveHandle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    const CurlFunctions* f = curl();
    return f ? f->multiPerform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wait(CURLM* multi, struct curl_waitfd extra[], unsigned int extraCount, int timeoutMs, int* ready)
{
    const CurlFunctions* f = curl();
    return f ? f->multiWait(multi, extra, extraCount, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued)
{
    const CurlFunctions* f = curl();
    return f ? f->multiInfoRead(multi, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi)
{
    const CurlFunctions* f = curl();
    return f ? f->multiCleanup(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code)
{
    const CurlFunctions* f = curl();
    if (f)
        return f->multiStrerror(code);
    return loadFailure.c_str();
}

CURLSH* curl_share_init(void)
{
    const CurlFunctions* f = curl();
    return f ? f->shareInit() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...)
{
    const CurlFunctions* f = curl();
    if (!f)
        return CURLSHE_NOT_BUILT_IN;
    va_list arguments;
    va_start(arguments, option);
    CURLSHcode result = CURLSHE_BAD_OPTION;
    switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
        result = f->shareSetopt(share, option, va_arg(arguments, int)); // a curl_lock_data
        break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
    case CURLSHOPT_USERDATA:
        result = f->shareSetopt(share, option, va_arg(arguments, void*));
        break;
    default:
        break;
    }
    va_end(arguments);
    return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share)
{
    const CurlFunctions* f = curl();
    return f ? f->shareCleanup(share) : CURLSHE_INVALID;
}

} // extern "C"
