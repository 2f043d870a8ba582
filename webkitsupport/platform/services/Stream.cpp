/*
 * Wraps an inner stream: requests, open and cancel go down to it, and its events go up to this
 * stream's own listener. The wrapper owns the inner stream and deletes it when it is replaced or
 * when the wrapper is destroyed. DebugFilterStream reports each forwarded event to a debugger
 * first. When the debugger chooses to override a resource, it serves open and cancel itself and
 * the inner stream never receives the request.
 */
#include "services/Stream.h"

#include "services/NetworkRequest.h"

namespace Zephrin::Platform {

FilterStream::~FilterStream() {
    // Flags every token in the outer_ chain, not only the first, before the inner stream is
    // deleted.
    for (Liveness* token = liveness_; token != nullptr; token = token->outer_) token->gone_ = true;
    dropWrapped();
}

// wrapped_ is cleared before the old stream is detached and deleted, so calls reaching this stream
// meanwhile find nothing wrapped. Detaching first stops the old stream from calling back into this
// one.
void FilterStream::dropWrapped() {
    IStream* old = wrapped_;
    wrapped_ = nullptr;
    if (old == nullptr) return;
    old->setListener(nullptr);
    delete old;
}

void FilterStream::setWrappedStream(IStream* stream) {
    dropWrapped();
    wrapped_ = stream;
    if (stream != nullptr) stream->setListener(this);
}

void FilterStream::setRequest(const NetworkRequest& request) {
    if (wrapped_ != nullptr) wrapped_->setRequest(request);
}
// -1 means no stream is wrapped.
int FilterStream::open() { return wrapped_ == nullptr ? -1 : wrapped_->open(); }
int FilterStream::cancel() { return wrapped_ == nullptr ? -1 : wrapped_->cancel(); }

void FilterStream::notifyStatusReceived(int code, const char* message) {
    if (IStreamListener* l = listener()) l->notifyStatusReceived(code, message);
}
void FilterStream::notifyBareEvent() {
    if (IStreamListener* l = listener()) l->notifyBareEvent();
}
void FilterStream::notifyHeaderReceived(const char* name, const char* value) {
    if (IStreamListener* l = listener()) l->notifyHeaderReceived(name, value);
}
void FilterStream::notifyDataReceived(const char* data, int length) {
    if (IStreamListener* l = listener()) l->notifyDataReceived(data, length);
}
void FilterStream::notifyDone() {
    if (IStreamListener* l = listener()) l->notifyDone();
}

// resourceId_ stays 0 until setRequest stores the debugger's id. Once set, the debugger is told to
// drop the listener it was handed.
DebugFilterStream::~DebugFilterStream() {
    if (resourceId_ != 0) debugger_->setOverrideListener(playerHandle_, resourceId_, nullptr);
}

void DebugFilterStream::notifyStatusReceived(int code, const char* message) {
    debugger_->didReceiveStatus(playerHandle_, resourceId_, code, message);
    FilterStream::notifyStatusReceived(code, message);
}
void DebugFilterStream::notifyHeaderReceived(const char* name, const char* value) {
    debugger_->didReceiveHeader(playerHandle_, resourceId_, name, value);
    FilterStream::notifyHeaderReceived(name, value);
}
void DebugFilterStream::notifyDataReceived(const char* data, int length) {
    debugger_->didReceiveData(playerHandle_, resourceId_, data, length);
    FilterStream::notifyDataReceived(data, length);
}
void DebugFilterStream::notifyDone() {
    debugger_->didFinishLoading(playerHandle_, resourceId_);
    FilterStream::notifyDone();
}

// The resource id is looked up from the request URL on every call. An overridden request stops
// here, and open and cancel then go to the debugger.
void DebugFilterStream::setRequest(const NetworkRequest& request) {
    resourceId_ = debugger_->resourceIdForUrl(request.url().c_str());
    if (debugger_->shouldOverrideStream(playerHandle_, resourceId_)) {
        overriding_ = true;
        debugger_->setOverrideListener(playerHandle_, resourceId_, listener());
        return;
    }
    FilterStream::setRequest(request);
}

// The factory sets the request before the engine sets its listener on the outermost stream, so
// the debugger is handed the listener again when the stream opens.
int DebugFilterStream::open() {
    if (!overriding_) return FilterStream::open();
    debugger_->setOverrideListener(playerHandle_, resourceId_, listener());
    // A failed override open maps to -1, the same value returned when nothing is wrapped.
    return debugger_->openOverride(playerHandle_, resourceId_) ? 0 : -1;
}

int DebugFilterStream::cancel() {
    if (!overriding_) return FilterStream::cancel();
    return debugger_->cancelOverride(playerHandle_, resourceId_) ? 0 : -1;
}

}  // namespace Zephrin::Platform
