// XML text as the program writes it.
#include "platform/xml_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vostrel::platform {
namespace {

// Input that already looks escaped is escaped again, so "&amp;" becomes "&amp;amp;". Tabs and line
// breaks turn into numeric references, because an XML parser would read raw ones in an attribute
// value as spaces. Single quotes and UTF-8 bytes pass unchanged.
TEST(XmlText, EscapesMarkupAndLineBreaksOnly) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"plain /Users/ana/run_mac.sh", "plain /Users/ana/run_mac.sh"},
        {"Tom & Jerry <b>\"x\"</b>", "Tom &amp; Jerry &lt;b&gt;&quot;x&quot;&lt;/b&gt;"},
        {"&amp; ]]> 'single'", "&amp;amp; ]]&gt; 'single'"},
        {"a\tb\nc\r\nd", "a&#9;b&#10;c&#13;&#10;d"},
        {"J\xC3\xBCrgen \xE5\x86\x99\xE7\x9C\x9F", "J\xC3\xBCrgen \xE5\x86\x99\xE7\x9C\x9F"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xml_escape(c.text), c.escaped) << c.escaped;
    }
}

}  // namespace
}  // namespace vostrel::platform
