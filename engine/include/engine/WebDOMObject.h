// The base of the engine's DOM binding classes, the engine's DOM string and the DOM exception
// hook. A binding object holds one engine DOM object and one reference on it: built from the
// object's pointer (null allowed), copied, destroyed dropping its reference.
#pragma once

namespace Zephrin::WebKit {

// The engine's DOM string: one pointer, null for the null string (distinct from the empty one).
class DOMStringValue {
public:
    DOMStringValue() = default;
    DOMStringValue(const unsigned short* characters, int length);
    DOMStringValue(const DOMStringValue& other);
    DOMStringValue& operator=(const DOMStringValue& other);
    ~DOMStringValue() { release(); }

    bool isNull() const { return impl_ == nullptr; }
    // The length as the engine reports it, 0 for the null string.
    int length() const;
    // Null for the null string.
    const unsigned short* characters() const;
    // Equality with an 8-bit text (each byte one character); the null string equals nothing.
    bool equals(const char* text) const;
    void release();

private:
    void* impl_ = nullptr;
};

// The engine calls the handler with the W3C code whenever a binding call raises a DOM
// exception, before the call returns.
using DOMExceptionHandler = void (*)(int code);
void setDOMExceptionHandler(DOMExceptionHandler handler);

}  // namespace Zephrin::WebKit

class WebDOMObject {
public:
    WebDOMObject() = default;
    explicit WebDOMObject(void* engineObject);
    WebDOMObject(const WebDOMObject& other) : WebDOMObject(other.object_) {}
    WebDOMObject& operator=(const WebDOMObject& other);
    virtual ~WebDOMObject();

    void* engineObject() const { return object_; }
    bool isNull() const { return object_ == nullptr; }

private:
    void* object_ = nullptr;
};

class WebDOMEvent;
class WebDOMNode;

// The user's own event listener and node filter, which the engine holds by reference through
// WebDOMEventListener::fromUserListener and WebDOMNodeFilter::fromUserFilter: the engine calls
// ref for each reference it keeps and deref when it lets one go.
class WebUserEventListener {
public:
    virtual void ref() = 0;
    virtual void deref() = 0;
    virtual void handleEvent(const WebDOMEvent& event) = 0;
    virtual ~WebUserEventListener() = default;
};

class WebUserNodeFilter {
public:
    virtual void ref() = 0;
    virtual void deref() = 0;
    // 1 accept, 2 reject, 3 skip.
    virtual short acceptNode(const WebDOMNode& node) = 0;
    virtual ~WebUserNodeFilter() = default;
};
