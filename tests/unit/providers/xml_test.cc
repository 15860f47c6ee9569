// The XML reader of the S3 client, on the answers the stores send and on
// documents it must refuse.

#include "src/providers/http/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaline::providers::http {
namespace {

TEST(XmlTest, ReadsAListingAnswer) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><IsTruncated>true</IsTruncated>"
      "<Contents><Key>a &amp; "
      "b&lt;c&gt;&quot;&apos;&#65;&#x42;&#xE9;</Key><Size>12</Size></Contents>"
      "<Contents><Key><![CDATA[raw <text> & more]]></Key><Size/></Contents>"
      "<!-- a comment --><NextContinuationToken>tok/==</NextContinuationToken>"
      "</ListBucketResult>";
  auto r = ParseXml(doc);
  ASSERT_TRUE(r.ok()) << r.error().Error();
  EXPECT_EQ(r->name, "ListBucketResult");
  EXPECT_EQ(r->ChildText("IsTruncated"), "true");
  EXPECT_EQ(r->ChildText("NextContinuationToken"), "tok/==");
  ASSERT_EQ(r->children.size(), 5u);
  EXPECT_EQ(r->children[2].ChildText("Key"), "a & b<c>\"'AB\xc3\xa9");
  EXPECT_EQ(r->children[3].ChildText("Key"), "raw <text> & more");
  EXPECT_EQ(r->children[3].ChildText("Size"), "");
  EXPECT_EQ(r->ChildText("Missing"), "");
  EXPECT_EQ(r->Child("Missing"), nullptr);
}

TEST(XmlTest, NamespacePrefixesAndAttributesAreDropped) {
  auto r = ParseXml("<s3:Error a='1' b = \"2\"><s3:Code>SlowDown</s3:Code></s3:Error>");
  ASSERT_TRUE(r.ok()) << r.error().Error();
  EXPECT_EQ(r->name, "Error");
  EXPECT_EQ(r->ChildText("Code"), "SlowDown");
}

TEST(XmlTest, RefusesMalformedDocuments) {
  const char* bad[] = {
      "",
      "plain text",
      "<a>",
      "<a></b>",
      "<a><b></a></b>",
      "<a>&unknown;</a>",
      "<a>&#0;</a>",
      "<a>&#xD800;</a>",
      "<a>&amp</a>",
      "<a x=1></a>",
      "<a x='1></a>",
      "<a/><b/>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<a><![CDATA[x</a>",
      "</a>",
  };
  for (const char* doc : bad) EXPECT_FALSE(ParseXml(doc).ok()) << doc;
}

TEST(XmlTest, RefusesDeepNesting) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  EXPECT_FALSE(ParseXml(deep).ok());
  std::string fine;
  for (int i = 0; i < 60; ++i) fine += "<a>";
  for (int i = 0; i < 60; ++i) fine += "</a>";
  EXPECT_TRUE(ParseXml(fine).ok());
}

TEST(XmlTest, EscapeRoundTrips) {
  const std::string text = "k&<>\"'\r\nend";
  auto r = ParseXml("<Key>" + XmlEscape(text) + "</Key>");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, text);
  EXPECT_EQ(XmlEscape("a&b"), "a&amp;b");
}

// Where pugixml alone is lenient (it skips text beside the root element,
// leaves unknown or broken references as text), the reader is not; the
// offset is where in the document the fault is.
TEST(XmlTest, RefusesWhatPugixmlAloneLetsThrough) {
  struct Case {
    std::string doc;
    const char* refusal;
  } cases[] = {
      {"<a/>junk", "at offset 4: content after the root element"},
      {std::string("<a/>\0junk", 9), "at offset 4: NUL character"},
      {"junk<a/>", "at offset 0: no root element"},
      {"<a/><![CDATA[x]]>", "content after the root element"},
      {"<a>x&bad;</a>", "at offset 4: unknown entity"},
      {"<a><b>&#xFFFFFF;</b></a>", "at offset 6: bad character reference"},
      {"<a>&amp</a>", "at offset 3: bad reference"},
      {"<!DOCTYPE a><a/>", "declarations are not supported"},
      {"<a><!DOCTYPE a></a>", "at offset 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = ParseXml(c.doc);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Error().find(c.refusal), std::string::npos) << r.error().Error();
  }
}

// A key of blanks, line ends as sent, and the byte-order mark Azure puts
// before its answers.
TEST(XmlTest, KeepsTextAsSent) {
  auto r = ParseXml("\xEF\xBB\xBF<?xml version=\"1.0\"?><R><K> </K><L>a\r\nb</L><M>\n</M></R>");
  ASSERT_TRUE(r.ok()) << r.error().Error();
  EXPECT_EQ(r->ChildText("K"), " ");
  EXPECT_EQ(r->ChildText("L"), "a\r\nb");
  EXPECT_EQ(r->ChildText("M"), "\n");
}

// What pugixml's tree of a document may cost: a listing of as many elements
// as the reader holds, pretty-printed, fits; documents whose nodes cost more
// than their elements (attributes, text split by comments) are refused when
// the tree reaches its bound, though they are short and hold few elements.
TEST(XmlTest, TreeMemoryIsBounded) {
  std::string listing = "<ListBucketResult>\n";
  for (std::size_t i = 0, elements = 1; elements + 6 <= kMaxXmlElements; ++i, elements += 6) {
    listing += "  <Contents>\n    <Key>k" + std::to_string(i) +
               "</Key>\n    <LastModified>2026-01-02T03:04:05.000Z</LastModified>\n"
               "    <ETag>&quot;x&quot;</ETag>\n    <Size>4194304</Size>\n"
               "    <StorageClass>STANDARD</StorageClass>\n  </Contents>\n";
  }
  listing += "</ListBucketResult>";
  auto fine = ParseXml(listing);
  ASSERT_TRUE(fine.ok()) << fine.error().Error();
  EXPECT_EQ(fine->children.size(), (kMaxXmlElements - 1) / 6);

  std::string attributes = "<r";
  while (attributes.size() < (3 << 20)) attributes += " a=''";
  attributes += "/>";
  std::string split = "<r>";
  while (split.size() < (3 << 20)) split += "x<!---->";
  split += "</r>";
  for (const std::string* doc : {&attributes, &split}) {
    auto r = ParseXml(*doc);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Error().find("tree larger than the limit of 16777216 bytes"),
              std::string::npos)
        << r.error().Error();
  }
}

}  // namespace
}  // namespace tessaline::providers::http
