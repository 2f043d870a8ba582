// Streams and filter streams: the listener events of one response travel outward, requests and
// commands inward. Only what the feed filter needs is here so far; the data path builds the rest
// (the debug filter, the factory) on these same classes.
#pragma once

namespace Zephrin::Platform {

class NetworkRequest;

class IStreamListener {
public:
    virtual void notifyStatusReceived(int code, const char* message) = 0;
    virtual void notifyBareEvent() = 0;
    virtual void notifyHeaderReceived(const char* name, const char* value) = 0;
    virtual void notifyDataReceived(const char* data, int length) = 0;
    virtual void notifyDone() = 0;

protected:
    ~IStreamListener() = default;
};

class IStream {
public:
    virtual ~IStream() = default;
    virtual void setRequest(const NetworkRequest& request) = 0;
    virtual int open() = 0;
    virtual int cancel() = 0;
    virtual void setListener(IStreamListener* listener) { listener_ = listener; }
    virtual IStreamListener* listener() const { return listener_; }

private:
    IStreamListener* listener_ = nullptr;
};

// A stream that wraps (and owns) an inner stream and listens to it; by default every event is
// forwarded to its own listener and every command to the inner stream.
class FilterStream : public IStreamListener, public IStream {
public:
    FilterStream() = default;
    ~FilterStream() override;
    FilterStream(const FilterStream&) = delete;
    FilterStream& operator=(const FilterStream&) = delete;

    void notifyStatusReceived(int code, const char* message) override;
    void notifyBareEvent() override;
    void notifyHeaderReceived(const char* name, const char* value) override;
    void notifyDataReceived(const char* data, int length) override;
    void notifyDone() override;
    virtual void setWrappedStream(IStream* stream);
    virtual IStream* wrappedStream() const { return wrapped_; }

    void setRequest(const NetworkRequest& request) override;
    int open() override;
    int cancel() override;

private:
    IStream* wrapped_ = nullptr;
};

}  // namespace Zephrin::Platform
