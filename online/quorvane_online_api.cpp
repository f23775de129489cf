/*
 * Implements the linked pair ObservableBool/ObserverBool and the client's setup. The observable
 * holds raw observer pointers and each observer holds its source, so registration, unregistration
 * and both destructors keep the two sides matching and neither calls a destroyed partner.
 * Constructing QorvOnlineAPI rejects an empty device id, initialises libcurl globally, then loads
 * the stored session and e-mail and the endpoint directory once under the client's lock.
 * Destruction undoes the global libcurl init.
 */
#include "quorvane_online_api.h"

#include <algorithm>

#include "online_config.h"

// ---- ObservableBool / ObserverBool -----------------------------------------

ObservableBool::~ObservableBool() {
    // The list is swapped out first, so the UnregisterObserver calls made here edit an empty list
    // rather than the one being iterated; for an observer whose source is this, that call finds
    // nothing and only the link is cleared.
    std::vector<ObserverBool*> taken;
    taken.swap(observers);
    for (ObserverBool* o : taken) {
        if (o != nullptr && o->source != nullptr) {
            o->source->UnregisterObserver(o);
            o->source = nullptr;
        }
    }
}

// Assigning the value already held notifies no one. Each observer's callback runs before its
// copied value is refreshed, so a callback that reads o->value still sees the old value.
ObservableBool& ObservableBool::operator=(bool v) {
    if (v == value) {
        return *this;
    }
    value = v;
    for (ObserverBool* o : observers) {
        if (o == nullptr) {
            continue;
        }
        if (o->callback) {
            o->callback();
        }
        if (o->source != nullptr) {
            o->value = o->source->value;
        }
    }
    for (auto& callback : callbacks) {
        if (callback) {
            callback();
        }
    }
    return *this;
}

void ObservableBool::RegisterObserver(ObserverBool* o) {
    if (o == nullptr) {
        return;
    }
    // An observer follows one source, so registering with a different one unlinks it from the old
    // one first. Registering again with this same source appends a second entry.
    if (o->source != nullptr && o->source != this) {
        o->source->UnregisterObserver(o);
    }
    observers.push_back(o);
    o->source = this;
    o->value = value;
}

void ObservableBool::RegisterCallback(std::function<void()> callback) {
    callbacks.push_back(std::move(callback));
}

void ObservableBool::UnregisterObserver(ObserverBool* o) {
    if (o == nullptr) {
        return;
    }
    // std::remove drops every entry of o. The link is cleared before the call on the other source,
    // and that call is made only for a different source, so the recursion stops after one step.
    auto kept = std::remove(observers.begin(), observers.end(), o);
    const bool removed = kept != observers.end();
    observers.erase(kept, observers.end());
    if (removed && o->source != nullptr) {
        ObservableBool* source = o->source;
        o->source = nullptr;
        if (source != this) {
            source->UnregisterObserver(o);
        }
    }
}

ObserverBool::~ObserverBool() {
    if (source != nullptr) {
        source->UnregisterObserver(this);
    }
}

// ---- quor::TOAuthAuthentication ----------------------------------------------

quor::TOAuthAuthentication::TOAuthAuthentication(std::string base) : baseUrl(std::move(base)) {}

NetworkUnavailableException::~NetworkUnavailableException() = default;

// ---- QorvOnlineAPI ---------------------------------------------------------

QorvOnlineAPI::QorvOnlineAPI(std::string section_, std::string appName_, std::string deviceId_)
    : oauth(qv::online::accountBaseUrl()), curlNoRevoke(qv::online::kCommonSection, "curl_nrv", 0) {
    if (deviceId_.empty()) {
        throw std::runtime_error("Can not access Palettra: device id is empty!");
    }
    // Runs before initialize, whose GetEndpoints makes the first transfer.
    curl_global_init(CURL_GLOBAL_ALL);
    initialize(std::move(section_), std::move(appName_), std::move(deviceId_));
}

QorvOnlineAPI::~QorvOnlineAPI() {
    curl_global_cleanup();
}

void QorvOnlineAPI::initialize(std::string section_, std::string appName_, std::string deviceId_) {
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        // A second call changes nothing and ignores its arguments.
        if (initialized) {
            return;
        }
        initialized = true;
        appName = std::move(appName_);
        section = std::move(section_);
        session = getFromReg(section, "session", "", true, false);
        email = getFromReg(section, "email", "", true, false);
        deviceId = std::move(deviceId_);
        application = appName;
        // Spaces become '+' for the query strings, e.g. "My App" gives "My+App".
        std::replace(application.begin(), application.end(), ' ', '+');
        loginState = !session.empty() && !email.empty();
    }
    GetEndpoints(true);
}

bool QorvOnlineAPI::ResetModelUpdateTimeout() {
    return setToReg(section, "model_update_time", "0");
}

std::string QorvOnlineAPI::curlEasyEscape(CURL* handle, std::string text) {
    char* escaped = curl_easy_escape(handle, text.c_str(), static_cast<int>(text.size()));
    // If escaping fails, the text is returned unescaped.
    if (escaped == nullptr) {
        return text;
    }
    std::string result(escaped);
    curl_free(escaped);
    return result;
}
