// The engine's network streams: a listener receives one response as events (status, bare event,
// headers, data, done); a stream takes a request and is opened or cancelled; filter streams stack
// on one another, events travelling outward and requests inward. The debug filter reports every
// event to the script debugger's network view first and lets the debugger serve a stream itself.
#pragma once

#include "services/MainHeap.h"

namespace Zephrin::Platform {

class NetworkRequest;

class IStreamListener {
public:
    virtual void notifyStatusReceived(int code, const char* message) = 0;
    // A notification without payload; the Java side sends it when a transfer broke off.
    virtual void notifyBareEvent() = 0;
    virtual void notifyHeaderReceived(const char* name, const char* value) = 0;
    virtual void notifyDataReceived(const char* data, int length) = 0;
    virtual void notifyDone() = 0;

protected:
    ~IStreamListener() = default;  // never deleted through this interface
};

class IStream {
public:
    IStream() = default;
    IStream(const IStream&) = delete;
    IStream& operator=(const IStream&) = delete;
    virtual ~IStream() = default;
    virtual void setRequest(const NetworkRequest& request) = 0;
    // 0 when the request was started, -1 when it cannot start.
    virtual int open() = 0;
    virtual int cancel() = 0;
    // The listener is never owned; one implementation for every stream.
    virtual void setListener(IStreamListener* listener) final { listener_ = listener; }
    virtual IStreamListener* listener() final { return listener_; }

    ZEPHRIN_MAIN_HEAP_OPERATORS

private:
    IStreamListener* listener_ = nullptr;
};

// A decorator: the listener of its wrapped (inner) stream, which it owns, and a stream for its
// own listener. A listener may delete the whole chain from inside any event: a filter forwards a
// single event as its last act, and one that forwards several in a row holds a `Liveness` and
// stops as soon as it reports the filter gone.
class FilterStream : public IStreamListener, public IStream {
public:
    FilterStream() = default;
    ~FilterStream() override;

    void notifyStatusReceived(int code, const char* message) override;
    void notifyBareEvent() override;
    void notifyHeaderReceived(const char* name, const char* value) override;
    void notifyDataReceived(const char* data, int length) override;
    void notifyDone() override;
    // Detaches and deletes the current inner stream, then adopts this one and listens to it.
    virtual void setWrappedStream(IStream* stream);
    virtual IStream* wrappedStream() const { return wrapped_; }

    void setRequest(const NetworkRequest& request) override;
    int open() override;
    int cancel() override;

protected:
    // A token on the forwarding filter's stack: the filter's destructor marks every token held
    // on it (tokens nest when events re-enter the filter), so after each event `gone()` tells
    // whether the filter still exists.
    class Liveness {
    public:
        explicit Liveness(FilterStream& stream) : stream_(&stream), outer_(stream.liveness_) { stream.liveness_ = this; }
        ~Liveness() {
            if (!gone_) stream_->liveness_ = outer_;
        }
        Liveness(const Liveness&) = delete;
        Liveness& operator=(const Liveness&) = delete;
        bool gone() const { return gone_; }

    private:
        friend class FilterStream;
        FilterStream* stream_;
        Liveness* outer_;
        bool gone_ = false;
    };

private:
    void dropWrapped();
    IStream* wrapped_ = nullptr;
    Liveness* liveness_ = nullptr;  // the innermost token held on this filter, null when none
};

// The script debugger's network view; its first argument is the stream's player handle.
class HttpStreamDebugger {
public:
    virtual void didReceiveStatus(int playerHandle, int resourceId, int code, const char* message) = 0;
    virtual void didReceiveHeader(int playerHandle, int resourceId, const char* name, const char* value) = 0;
    virtual void didReceiveData(int playerHandle, int resourceId, const char* data, int length) = 0;
    virtual void didFinishLoading(int playerHandle, int resourceId) = 0;
    // 0: the URL is no resource of the debugger's.
    virtual int resourceIdForUrl(const char* url) = 0;
    virtual bool shouldOverrideStream(int playerHandle, int resourceId) = 0;
    // A null listener detaches.
    virtual void setOverrideListener(int playerHandle, int resourceId, IStreamListener* listener) = 0;
    virtual bool openOverride(int playerHandle, int resourceId) = 0;
    virtual bool cancelOverride(int playerHandle, int resourceId) = 0;

protected:
    ~HttpStreamDebugger() = default;
};

class DebugFilterStream : public FilterStream {
public:
    DebugFilterStream(int playerHandle, HttpStreamDebugger* debugger)
        : playerHandle_(playerHandle), debugger_(debugger) {}
    ~DebugFilterStream() override;

    void notifyStatusReceived(int code, const char* message) override;
    void notifyHeaderReceived(const char* name, const char* value) override;
    void notifyDataReceived(const char* data, int length) override;
    void notifyDone() override;

    void setRequest(const NetworkRequest& request) override;
    int open() override;
    int cancel() override;

    int resourceId() const { return resourceId_; }
    bool overriding() const { return overriding_; }

private:
    int playerHandle_;
    HttpStreamDebugger* debugger_;
    int resourceId_ = 0;
    bool overriding_ = false;
};

class NetworkStreamFactory {
public:
    // The outermost stream of a new chain; the caller owns it.
    virtual IStream* createStream(const NetworkRequest& request, int playerHandle) = 0;

protected:
    ~NetworkStreamFactory() = default;
};

}  // namespace Zephrin::Platform
