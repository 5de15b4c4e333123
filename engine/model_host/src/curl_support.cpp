/*
 * Wraps the raw libcurl calls so that allocation failures surface as exceptions and what curl
 * hands out sits in an owning handle. A transfer starts from an easy handle and a header list
 * grown line by line; its result code then goes to the function that turns it into a typed
 * exception. Address resolution and the status wording stand apart and share no state with the
 * rest. The only state kept between calls is the flag for curl's global set-up.
 */
#include "curl_support.hpp"

#include "core/errors.hpp"

#include <mutex>
#include <new>

namespace model_host::detail {

CurlEasy new_easy() {
    static std::once_flag once;
    // An exception from the callable leaves the flag unset, so a failed set-up is tried again by
    // the next caller. Concurrent first callers wait here until the set-up has finished.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::bad_alloc();
        }
    });
    CurlEasy easy(curl_easy_init());
    if (!easy) {
        throw std::bad_alloc();
    }
    return easy;
}

void append_header(CurlList& list, const std::string& line) {
    // On failure curl returns null and leaves the old list intact, so `list` still owns it when
    // the exception leaves.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    // For a list that already has lines curl returns the same head pointer. Letting go of it first
    // keeps reset() from freeing the list it is about to own.
    list.release();
    list.reset(grown);
}

// Each case throws, so no case falls through into a different sentence; the stacked labels share
// one on purpose.
void throw_transport_failure(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        throw core::TimeoutError("Сервер не ответил вовремя.");
    case CURLE_COULDNT_RESOLVE_HOST:
        throw core::OSError("Сервер не найден: проверьте подключение к интернету.");
    case CURLE_COULDNT_RESOLVE_PROXY:
        throw core::OSError("Прокси-сервер не найден.");
    case CURLE_COULDNT_CONNECT:
        throw core::OSError("Нет соединения с сервером.");
    case CURLE_PEER_FAILED_VERIFICATION:
        throw core::OSError("Сертификат сервера не прошёл проверку.");
    case CURLE_SSL_CACERT_BADFILE:
        throw core::OSError("Файл доверенных сертификатов не читается.");
    case CURLE_SSL_CONNECT_ERROR:
        throw core::OSError("Не удалось установить защищённое соединение.");
    case CURLE_UNSUPPORTED_PROTOCOL:
        throw core::OSError("Адрес без HTTPS запрещён.");
    case CURLE_TOO_MANY_REDIRECTS:
        throw core::OSError("Слишком много перенаправлений.");
    case CURLE_URL_MALFORMAT:
        throw core::OSError("Неверный адрес.");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        throw core::OSError("Соединение с сервером прервано.");
    // Differs from the broken connections above: part of the body arrived, but less than the
    // server had announced.
    case CURLE_PARTIAL_FILE:
        throw core::OSError("Соединение оборвалось до конца ответа.");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        throw core::OSError("Сервер прислал непонятный ответ.");
    // Kept apart from the network errors, so callers see a lack of memory the same way as in the
    // other helpers here.
    case CURLE_OUT_OF_MEMORY:
        throw std::bad_alloc();
    default:
        throw core::OSError("Ошибка сети (код " + std::to_string(static_cast<int>(code)) + ").");
    }
}

std::string resolve_url(const std::string& base, const std::string& reference) {
    using CurlUrl = core::UniqueHandle<CURLU*, curl_url_cleanup>;
    using CurlText = core::UniqueHandle<char*, curl_free>;
    // The order of the two settings below matters: with the base path /a/b stored first, the
    // reference c gives /a/c, while an absolute reference replaces the base.
    const CurlUrl url(curl_url());
    if (!url) {
        throw std::bad_alloc();
    }
    // Setting a relative address on a handle that holds an absolute one resolves it the
    // way a browser resolves a link.
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
        throw core::OSError("Неверный адрес.");
    }
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) {
        throw core::OSError("Неверный адрес.");
    }
    // Takes ownership before the copy is made, so curl's buffer is freed even if building the
    // string throws.
    const CurlText owned(text);
    return std::string(owned.get());
}

std::string status_words(long status) {
    switch (status) {
    case 300:
        return "несколько вариантов ответа";
    case 301:
        return "адрес перенесён навсегда";
    case 302:
        return "адрес временно перенесён";
    case 303:
        return "ответ по другому адресу";
    case 304:
        return "не изменено";
    case 307:
        return "временное перенаправление";
    case 308:
        return "постоянное перенаправление";
    case 400:
        return "неверный запрос";
    case 401:
        return "нужна авторизация";
    case 403:
        return "доступ запрещён";
    case 404:
        return "не найдено";
    case 408:
        return "истекло время ожидания запроса";
    case 410:
        return "больше не доступно";
    case 416:
        return "запрошенная часть файла недоступна";
    case 429:
        return "слишком много запросов";
    case 500:
        return "внутренняя ошибка сервера";
    case 502:
        return "ошибка шлюза";
    case 503:
        return "сервис недоступен";
    case 504:
        return "шлюз не дождался ответа";
    // A code such as 418 ends here, and the caller must cope with empty words.
    default:
        return {};
    }
}

} // namespace model_host::detail
