// The engine's reference-counted UTF-16 text. The object is one pointer-sized handle in memory the
// caller provides: the constructor fills it, the destructor empties it.
#pragma once

namespace Zephrin::WebKit {

class WebString {
public:
    WebString();
    explicit WebString(const char* latin1);
    WebString(const unsigned short* characters, int length);
    WebString(const WebString& other);
    ~WebString();
    WebString& operator=(const WebString& other);

    // Null for the empty string.
    const unsigned short* characters() const;
    int length() const;
    bool equals(const char* latin1) const;
    bool equals(const WebString& other) const;

private:
    void* impl_;
};

}  // namespace Zephrin::WebKit
