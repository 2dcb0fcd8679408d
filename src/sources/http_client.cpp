#include "sources/http_client.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "base/url.h"

namespace ovelix::sources {

namespace {

// All the response headers of one request, redirects included: far more than
// any server sends, and the end of a stream of them that never ends.
constexpr std::size_t maxHeaderBytes = 262144;
constexpr long maxRedirects = 10;

// The few libcurl functions used, taken from the library once it is open.
struct curlLibrary {
    CURL* (*easyInit)() = nullptr;
    CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easyPerform)(CURL*) = nullptr;
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easyCleanup)(CURL*) = nullptr;
    const char* (*easyStrerror)(CURLcode) = nullptr;
};

struct curlLoad {
    curlLibrary library;
    std::string failure;  // empty when the library is usable
};

template <class F>
bool symbolOf(void* handle, const char* name, F& into) {
    void* symbol = ::dlsym(handle, name);
    into = reinterpret_cast<F>(symbol);
    return symbol != nullptr;
}

curlLoad openCurl() {
    curlLoad out;
    // Kept open for the rest of the process: its global state outlives every
    // handle, and unloading it is not supported by libcurl.
    void* handle = ::dlopen(curlLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        out.failure = std::string("HTTP client unavailable: ") + (why ? why : curlLibraryName);
        return out;
    }
    CURLcode (*globalInit)(long) = nullptr;
    curlLibrary& l = out.library;
    if (!symbolOf(handle, "curl_global_init", globalInit) || !symbolOf(handle, "curl_easy_init", l.easyInit) ||
        !symbolOf(handle, "curl_easy_setopt", l.easySetopt) || !symbolOf(handle, "curl_easy_perform", l.easyPerform) ||
        !symbolOf(handle, "curl_easy_getinfo", l.easyGetinfo) || !symbolOf(handle, "curl_easy_cleanup", l.easyCleanup) ||
        !symbolOf(handle, "curl_easy_strerror", l.easyStrerror)) {
        out.failure = std::string("HTTP client unavailable: ") + curlLibraryName + " lacks a function";
        return out;
    }
    if (CURLcode code = globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        out.failure = std::string("HTTP client unavailable: ") + l.easyStrerror(code);
        return out;
    }
    return out;
}

const curlLoad& curl() {
    // Opened once, by the first request of the process (thread-safe).
    static const curlLoad loaded = openCurl();
    return loaded;
}

// The descriptors open in this process, sorted (empty without /proc).
std::vector<int> openDescriptors() {
    std::vector<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        int fd = -1;
        const std::string_view name(e->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd != own)
            out.push_back(fd);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// libcurl opens descriptors of its own (the wake-up socket pair of its
// transfer loop, a name-lookup pair) without close-on-exec in the versions
// routers ship; those that appeared since `before` get it. The transfer's
// connections are opened close-on-exec by openSocket.
void sealNewDescriptors(const std::vector<int>& before) {
    for (int fd : openDescriptors()) {
        if (fd <= 2 || std::binary_search(before.begin(), before.end(), fd)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// One transfer's state, seen by the callbacks.
struct transfer {
    const curlLibrary* lib = nullptr;
    CURL* easy = nullptr;
    std::size_t maxBody = 0;
    std::string body;
    std::size_t headerBytes = 0;
    bool headersTooLarge = false;
    bool final200 = false;   // the headers of a 200 response are complete
    bool otherStatus = false;  // a body began under a status other than 200
    bool tooLarge = false;
    std::vector<int> descriptorsBefore;  // open before the transfer began
    bool sealed = false;
};

long responseCode(const transfer& t) {
    long code = 0;
    t.lib->easyGetinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<transfer*>(user);
    const std::size_t n = size * count;
    t.headerBytes += n;
    if (t.headerBytes > maxHeaderBytes) {
        t.headersTooLarge = true;
        return 0;  // ends the transfer
    }
    const std::string_view line(data, n);
    // The blank line that ends one response's headers (each redirect has its own).
    if ((line == "\r\n" || line == "\n") && responseCode(t) == 200) {
        t.final200 = true;
        // A declared length spares the body's regrowth (the cap bounds it;
        // for gzip it is the compressed size, a lower bound).
        curl_off_t declared = -1;
        t.lib->easyGetinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (declared > 0) t.body.reserve(std::min<std::size_t>(std::size_t(declared), t.maxBody));
    }
    return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<transfer*>(user);
    const std::size_t n = size * count;
    if (!t.final200 && responseCode(t) != 200) {
        // Nothing of a refusal's body is wanted.
        t.otherStatus = true;
        return 0;
    }
    if (n > t.maxBody - t.body.size()) {
        t.tooLarge = true;
        return 0;
    }
    t.body.append(data, n);
    return n;
}

curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& t = *static_cast<transfer*>(user);
    // By the first connection libcurl has made its own descriptors.
    if (!t.sealed) {
        sealNewDescriptors(t.descriptorsBefore);
        t.sealed = true;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Sets every option of the request; the first refusal is returned.
CURLcode configure(const curlLibrary& l, CURL* easy, const httpGetRequest& request, transfer& t) {
    auto setopt = [&](CURLoption option, auto value) { return l.easySetopt(easy, option, value); };
    const std::pair<CURLoption, long> numbers[] = {
        {CURLOPT_NOSIGNAL, 1L},
        {CURLOPT_NOPROGRESS, 1L},
        {CURLOPT_FOLLOWLOCATION, 1L},
        {CURLOPT_MAXREDIRS, maxRedirects},
        {CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLimit.count())},
        {CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L},
    };
    for (const auto& [option, value] : numbers)
        if (CURLcode c = setopt(option, value); c != CURLE_OK) return c;
    // Verification is libcurl's default already; these make it explicit and
    // set the least version. A libcurl built without TLS, or without HTTPS
    // proxies, refuses some of them, and then has nothing they could weaken.
    const std::pair<CURLoption, long> tls[] = {
        {CURLOPT_SSL_VERIFYPEER, 1L},
        {CURLOPT_SSL_VERIFYHOST, 2L},
        {CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)},
        {CURLOPT_PROXY_SSL_VERIFYPEER, 1L},
        {CURLOPT_PROXY_SSL_VERIFYHOST, 2L},
        {CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)},
    };
    for (const auto& [option, value] : tls)
        if (CURLcode c = setopt(option, value); c != CURLE_OK && c != CURLE_NOT_BUILT_IN && c != CURLE_UNKNOWN_OPTION)
            return c;
    const std::pair<CURLoption, const char*> texts[] = {
        {CURLOPT_URL, request.url.c_str()},
        {CURLOPT_PROTOCOLS_STR, "http,https"},
        {CURLOPT_REDIR_PROTOCOLS_STR, "http,https"},
        {CURLOPT_ACCEPT_ENCODING, "gzip"},
    };
    for (const auto& [option, value] : texts)
        if (CURLcode c = setopt(option, value); c != CURLE_OK) return c;
    if (!request.userAgent.empty())
        if (CURLcode c = setopt(CURLOPT_USERAGENT, request.userAgent.c_str()); c != CURLE_OK) return c;
    using writeCallback = std::size_t (*)(char*, std::size_t, std::size_t, void*);
    using socketCallback = curl_socket_t (*)(void*, curlsocktype, curl_sockaddr*);
    if (CURLcode c = setopt(CURLOPT_OPENSOCKETFUNCTION, static_cast<socketCallback>(openSocket)); c != CURLE_OK)
        return c;
    if (CURLcode c = setopt(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t)); c != CURLE_OK) return c;
    if (CURLcode c = setopt(CURLOPT_HEADERFUNCTION, static_cast<writeCallback>(onHeader)); c != CURLE_OK) return c;
    if (CURLcode c = setopt(CURLOPT_HEADERDATA, static_cast<void*>(&t)); c != CURLE_OK) return c;
    if (CURLcode c = setopt(CURLOPT_WRITEFUNCTION, static_cast<writeCallback>(onBody)); c != CURLE_OK) return c;
    return setopt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
}

}  // namespace

httpResult httpGet(const httpGetRequest& request) {
    httpResult out;
    // What cannot form a request fails before anything is opened. The
    // parser's own text would quote the URL.
    if (!net::parseURL(request.url) || request.url.find('\0') != std::string::npos) {
        out.outcome = httpOutcome::badURL;
        out.detail = "invalid URL";
        return out;
    }
    if (request.timeLimit.count() <= 0) {
        // libcurl reads 0 as no limit at all.
        out.detail = "HTTP client: no time limit given";
        return out;
    }
    const curlLoad& loaded = curl();
    if (!loaded.failure.empty()) {
        out.detail = loaded.failure;
        return out;
    }
    const curlLibrary& l = loaded.library;
    CURL* easy = l.easyInit();
    if (!easy) {
        out.detail = "HTTP client unavailable: out of memory";
        return out;
    }
    struct cleanup {
        const curlLibrary& l;
        CURL* easy;
        ~cleanup() { l.easyCleanup(easy); }
    } release{l, easy};

    transfer t{.lib = &l, .easy = easy, .maxBody = request.maxBody, .descriptorsBefore = openDescriptors()};
    if (CURLcode c = configure(l, easy, request, t); c != CURLE_OK) {
        out.outcome = c == CURLE_URL_MALFORMAT ? httpOutcome::badURL : httpOutcome::transport;
        out.detail = l.easyStrerror(c);
        return out;
    }
    const CURLcode code = l.easyPerform(easy);
    out.status = responseCode(t);
    if (code == CURLE_OK) {
        out.outcome = out.status == 200 ? httpOutcome::ok : httpOutcome::status;
        if (out.outcome == httpOutcome::ok) out.body = std::move(t.body);
        return out;
    }
    if (t.tooLarge) {
        out.outcome = httpOutcome::bodyTooLarge;
        out.detail = "response body too large";
    } else if (t.otherStatus) {
        out.outcome = httpOutcome::status;
    } else if (t.headersTooLarge) {
        out.outcome = httpOutcome::transport;
        out.detail = "response headers too large";
    } else if (t.final200) {
        out.outcome = httpOutcome::bodyFailed;
        out.detail = l.easyStrerror(code);
    } else {
        out.outcome = code == CURLE_URL_MALFORMAT ? httpOutcome::badURL : httpOutcome::transport;
        out.detail = l.easyStrerror(code);
    }
    if (out.outcome != httpOutcome::status && out.outcome != httpOutcome::bodyTooLarge && out.outcome != httpOutcome::bodyFailed)
        out.status = 0;
    return out;
}

}  // namespace ovelix::sources
