#include "http/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlefetch {
namespace {

TEST(Base64Encode, Vectors) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Bytes of 0x80 and above are unsigned: no sign bits leak in.
      {"\x80", "gA=="},
      {"\xFF", "/w=="},
      {"\xFB\xFF", "+/8="},
      {"\xFB\xEF\xBE", "++++"},
      {"\xFF\xFE\xFD\xFC", "//79/A=="},
      {"\xC3\xA9:\xFF", "w6k6/w=="},
      {std::string("\0", 1), "AA=="},
      {std::string("\0\0\0", 3), "AAAA"},
      {std::string("a\0b", 3), "YQBi"},
      {":", "Og=="},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      // Long input: no line breaks after 76 characters.
      {std::string(60, 'a'),
       "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"
       "YWFhYWFhYWFh"},
      // Every character of the alphabet, in order.
      {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8B\x30\xD3\x8F\x41\x14"
                   "\x93\x51\x55\x97\x61\x96\x9B\x71\xD7\x9F\x82\x18\xA3\x92"
                   "\x59\xA7\xA2\x9A\xAB\xB2\xDB\xAF\xC3\x1C\xB3\xD3\x5D\xB7"
                   "\xE3\x9E\xBB\xF3\xDF\xBF",
                   48),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(c.out, encodeBase64(c.in));
  }
}

}  // namespace
}  // namespace brindlefetch
