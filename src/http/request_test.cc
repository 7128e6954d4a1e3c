#include "http/request.h"

#include <gtest/gtest.h>

#include <string>

#include "options/options.h"
#include "options/version.h"

namespace brindlefetch {
namespace {

struct Case {
  const char* name;
  Options options;
  std::string want;  // the request as it goes on the wire
};

void expectRequests(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(c->want, buildRequest(c->options));
  }
}

TEST(RequestBuild, LineSet) {
  const Case cases[] = {
      {"only host",
       {.host = "example.com"},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: example.com:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"everything set",
       {.host = "example.com",
        .path = "/a/b.zip",
        .port = 8080,
        .user = "Aladdin",
        .pass = "open sesame",
        .ua = "Agent/2.0",
        .lang = "de-CH",
        .size = 1000},
       "GET /a/b.zip HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Range: bytes=0-999\r\n"
       "Accept-Language: de-CH\r\n"
       "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
       "User-Agent: Agent/2.0\r\n"
       "Host: example.com:8080\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      // The settings that steer output and retries never reach the request.
      {"output settings",
       {.host = "h",
        .s_head = true,
        .s_body = true,
        .f_head = true,
        .f_body = true,
        .output = "out.bin",
        .retry = 3,
        .wait = -7,
        .buf = 1},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
  };
  expectRequests(std::begin(cases), std::end(cases));
}

TEST(RequestBuild, RangeLine) {
  const Case cases[] = {
      {"size 1",
       {.host = "h", .size = 1},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Range: bytes=0-0\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"largest size",
       {.host = "h", .size = 4294967295u},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Range: bytes=0-4294967294\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"size 0",
       {.host = "h", .size = 0},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
  };
  expectRequests(std::begin(cases), std::end(cases));
}

TEST(RequestBuild, EffectivePath) {
  const Case cases[] = {
      {"no leading slash",
       {.host = "h", .path = "index.html"},
       "GET /index.html HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"empty",
       {.host = "h", .path = ""},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"space, query and fragment unescaped",
       {.host = "h", .path = "/a b/c d?x=1 2#frag"},
       "GET /a b/c d?x=1 2#frag HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"only relative parts prefixed",
       {.host = "h", .path = "a/../b//c"},
       "GET /a/../b//c HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"double slash kept",
       {.host = "h", .path = "//x"},
       "GET //x HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
  };
  expectRequests(std::begin(cases), std::end(cases));
}

TEST(RequestBuild, Credentials) {
  const Case cases[] = {
      {"user without pass",
       {.host = "h", .user = "u"},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"pass without user",
       {.host = "h", .pass = "p"},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"both empty: Base64 of a lone colon",
       {.host = "h", .user = "", .pass = ""},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Authorization: Basic Og==\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"empty pass",
       {.host = "h", .user = "user", .pass = ""},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Authorization: Basic dXNlcjo=\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"empty user",
       {.host = "h", .user = "", .pass = "pass"},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Authorization: Basic OnBhc3M=\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"colon inside user",
       {.host = "h", .user = "a:b", .pass = "c"},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Authorization: Basic YTpiOmM=\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"UTF-8 credentials",
       {.host = "h", .user = "J\xC3\xBCrgen", .pass = "p\xC3\xA4ss"},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Authorization: Basic SsO8cmdlbjpww6Rzcw==\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
  };
  expectRequests(std::begin(cases), std::end(cases));
}

// An empty lang or ua is present: its line is sent with nothing after the
// space.
TEST(RequestBuild, PresentEmptyText) {
  const Case cases[] = {
      {"empty lang",
       {.host = "h", .lang = ""},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Accept-Language: \r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"empty ua",
       {.host = "h", .ua = ""},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: \r\n"
       "Host: h:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"empty host",
       {.host = ""},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: :80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
  };
  expectRequests(std::begin(cases), std::end(cases));
}

TEST(RequestBuild, PortAndText) {
  const Case cases[] = {
      {"port 65535",
       {.host = "10.0.0.1", .port = 65535},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: 10.0.0.1:65535\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"port 0",
       {.host = "h", .port = 0},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:0\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"port 8",
       {.host = "h", .port = 8},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: h:8\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"non-ASCII bytes go out unchanged",
       {.host = "b\xC3\xBC"
                "cher.example",
        .path = "/d\xC3\xA9j\xC3\xA0",
        .ua = "Agent \xE2\x9C\x93",
        .lang = "fr-CH, \xFF"},
       "GET /d\xC3\xA9j\xC3\xA0 HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Accept-Language: fr-CH, \xFF\r\n"
       "User-Agent: Agent \xE2\x9C\x93\r\n"
       "Host: b\xC3\xBC"
       "cher.example:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"case and spaces kept",
       {.host = "Example.COM", .ua = " a  b ", .lang = "en, *;q=0.5"},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Accept-Language: en, *;q=0.5\r\n"
       "User-Agent:  a  b \r\n"
       "Host: Example.COM:80\r\n"
       "Connection: Close\r\n"
       "\r\n"},
  };
  expectRequests(std::begin(cases), std::end(cases));
}

// The record parse fills from the command line gives the request its text.
TEST(RequestBuild, FromParsedArguments) {
  Options o;
  o.parse({"bf", "--host=127.0.0.1", "--port=8080", "--path=x",
           "--lang=", "--user=", "--pass=", "--size=1"});
  EXPECT_EQ(
      "GET /x HTTP/1.1\r\n"
      "Accept-Encoding: deflate\r\n"
      "Range: bytes=0-0\r\n"
      "Accept-Language: \r\n"
      "Authorization: Basic Og==\r\n"
      "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION
      "\r\n"
      "Host: 127.0.0.1:8080\r\n"
      "Connection: Close\r\n"
      "\r\n",
      buildRequest(o));
}

}  // namespace
}  // namespace brindlefetch
