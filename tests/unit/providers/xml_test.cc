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

}  // namespace
}  // namespace tessaline::providers::http
