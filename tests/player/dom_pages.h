// Pages for the HTML element requests, shared by the DOM tests and the request fuzzer: a form
// with every control kind (and the 14 input types edited as text) plus controls outside any form,
// a table with every section, and frames.
#pragma once

namespace dompages {

inline constexpr char kForm[] =
    "<html><body>"
    "<form id=\"f\" name=\"order\" action=\"/buy\" method=\"post\" accept-charset=\"UTF-8\">"
    "<fieldset><legend align=\"top\">Who</legend>"
    "<label for=\"who\">Name</label><input id=\"who\" name=\"who\" value=\"Ann\" maxlength=\"12\" tabindex=\"3\">"
    "<input type=\"password\" name=\"pw\"><input type=\"file\"><input type=\"color\"><input type=\"date\">"
    "<input type=\"datetime\"><input type=\"datetime-local\"><input type=\"email\"><input type=\"month\">"
    "<input type=\"number\"><input type=\"search\"><input type=\"tel\"><input type=\"url\"><input type=\"time\">"
    "<input type=\"TEXT\" name=\"upper\"><input type=\"foo\" name=\"odd\">"
    "<input id=\"news\" type=\"checkbox\" name=\"news\" checked>"
    "<input id=\"small\" type=\"radio\" name=\"size\" value=\"s\" checked>"
    "<input id=\"large\" type=\"radio\" name=\"size\" value=\"l\">"
    "</fieldset>"
    "<select id=\"pick\" name=\"pick\"><option>one</option><option value=\"2\" selected>two</option>"
    "<optgroup label=\"more\"><option> three  now </option></optgroup></select>"
    "<select id=\"many\" name=\"many\" multiple><option selected>a</option><option>b</option></select>"
    "<textarea id=\"note\" name=\"note\" rows=\"x\" cols=\"40\">Hello</textarea>"
    "<button id=\"go\" name=\"go\" value=\"1\">Go</button><button id=\"again\" type=\"RESET\">R</button>"
    "<input id=\"send\" type=\"submit\" name=\"send\"><input type=\"hidden\" name=\"h\" value=\"x\">"
    "</form>"
    "<input id=\"outside\"><select id=\"lonely\"></select><textarea id=\"loose\"></textarea>"
    "<button id=\"free\"></button><label id=\"lab\">L</label><object id=\"obj\"></object>"
    "<map name=\"m\"><area id=\"a1\" href=\"a\" tabindex=\"4\"><p><area href=\"b\" nohref></p></map>"
    "<script id=\"js\">var x = 1;</script>"
    "</body></html>";

inline constexpr char kTable[] =
    "<html><body>"
    "<table id=\"t\" border=\"1\"><caption>Cap</caption><colgroup span=\"2\"><col span=\"x\"></colgroup>"
    "<thead><tr><th>H</th></tr></thead>"
    "<tbody><tr><td>a</td><td colspan=\"2\" char=\".\" charoff=\"3\">b</td></tr><tr><td>c</td></tr></tbody>"
    "<tfoot><tr><td>f</td></tr></tfoot></table>"
    "<table id=\"bare\"></table>"
    "</body></html>";

// frames.html shows test:child.html in an iframe and test:leaf.html through an object; the
// iframe of test:self.html shows the page itself.
inline constexpr char kFrames[] =
    "<html><body><iframe id=\"i\" src=\"test:child.html\"></iframe>"
    "<object id=\"o\" data=\"test:leaf.html\"></object><object id=\"empty\"></object></body></html>";
inline constexpr char kChild[] = "<html><body><p id=\"c\">child</p></body></html>";
inline constexpr char kLeaf[] = "<html><body><em>leaf</em></body></html>";
inline constexpr char kSelf[] = "<html><body><iframe src=\"test:self.html\"></iframe></body></html>";

}  // namespace dompages
