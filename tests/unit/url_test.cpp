// URL parsing, the relay base address and the endpoint check.
#include "util/url.h"
#include "vault/endpoint.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct HrefCase {
  const char* input;
  const char* href;  // nullptr: not a URL
};

TEST(ParseUrl, NormalisesLikeABrowser) {
  const HrefCase cases[] = {
      {"HTTP://EXAMPLE.COM:80", "http://example.com/"},
      {"https://Ex.COM:443/v1/?a=b#f", "https://ex.com/v1/?a=b#f"},
      {"http://ex.com:8080", "http://ex.com:8080/"},
      {"http://ex.com:080/", "http://ex.com/"},
      {"http://ex.com:/", "http://ex.com/"},
      {"http://ex.com?x", "http://ex.com/?x"},
      {"http:ex.com/a", "http://ex.com/a"},
      {"http:\\\\ex.com\\a\\b", "http://ex.com/a/b"},
      {"  http://ex.com/\t\na  ", "http://ex.com/a"},
      {"http://ex.com/a b?c d#e f", "http://ex.com/a%20b?c%20d#e%20f"},
      {"http://ex.com/é", "http://ex.com/%C3%A9"},
      {"http://ex.com/a/./b/../c", "http://ex.com/a/c"},
      {"http://user:pw@ex.com/", "http://user:pw@ex.com/"},
      {"http://Bücher.DE/", "http://xn--bcher-kva.de/"},
      {"http://ｅｘ．ｃｏｍ/", "http://ex.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://%6c%6fcalhost/", "http://localhost/"},
      {"http://LOCALHOST./", "http://localhost./"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"ws://ex.com:80/", "ws://ex.com/"},
      {"ftp://ex.com:21/x", "ftp://ex.com/x"},
      {"mailto:someone@ex.com", "mailto:someone@ex.com"},
      {"localhost:8080", "localhost:8080"},
      {"example.com", nullptr},
      {"", nullptr},
      {"http://", nullptr},
      {"ftp://", nullptr},
      {"http://a b.com/", nullptr},
      {"http://ex.com:99999/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://4294967296/", nullptr},
      {"http://foo.0x10/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[fe80::1%25eth0]/", nullptr},
      {"http://[1:2:3]/", nullptr},
      // Hosts whose mapped form is no host name, and that form written out.
      {"http://㈠.example.com/", nullptr},
      {"http://xn--()-vu2c.example.com/", nullptr},
      {"http://ａ！.example/", nullptr},
      {"http://a!.example/", nullptr},
      {"http://a..b/", nullptr},
      {"http://ex_ample.com/", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(parsed.has_value()) << c.input << " parsed as " << parsed->href();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->href(), c.href) << c.input;
  }
}

struct BaseCase {
  const char* input;
  const char* normalized;  // nullptr: `error` is expected
  std::string_view error;
};

TEST(NormalizeBaseUrl, TrimsLowerCasesAndDropsQueryFragmentAndTrailingSlashes) {
  const BaseCase cases[] = {
      {"  https://API.Example.COM/v1/?page=2#top \n", "https://api.example.com/v1", {}},
      {"https://api.example.com", "https://api.example.com", {}},
      {"https://api.example.com/", "https://api.example.com", {}},
      {"https://api.example.com:443//", "https://api.example.com", {}},
      {"http://api.example.com:8080/relay///", "http://api.example.com:8080/relay", {}},
      {"\u3000https://ex.com\u00a0", "https://ex.com", {}},
      {"HTTPS://EX.COM?x#y", "https://ex.com", {}},
      {"ftp://ex.com/", nullptr, kBaseUrlNotHttp},
      {"ws://ex.com/", nullptr, kBaseUrlNotHttp},
      {"mailto:a@ex.com", nullptr, kBaseUrlNotHttp},
      {"localhost:8080", nullptr, kBaseUrlNotHttp},
      {"ftp://", nullptr, kBaseUrlInvalid},
      {"ex.com", nullptr, kBaseUrlInvalid},
      {"   ", nullptr, kBaseUrlInvalid},
      {"", nullptr, kBaseUrlInvalid},
      {"https://", nullptr, kBaseUrlInvalid},
      {"https://ex com/", nullptr, kBaseUrlInvalid},
  };
  for (const auto& c : cases) {
    auto got = normalize_base_url(c.input);
    if (c.normalized) {
      ASSERT_TRUE(got.has_value()) << '"' << c.input << "\": " << got.error();
      EXPECT_EQ(*got, c.normalized) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << '"' << c.input << "\" gave " << *got;
      EXPECT_EQ(got.error(), c.error) << c.input;
    }
  }
}

// A user name or password in the relay's address would go out in the Origin and Referer of
// every request and stay in settings.json: every spelling of it is refused, also in an address
// that would not parse. An international name whose ASCII form is no valid host is refused
// at once instead of being taken and refused at the next start.
TEST(NormalizeBaseUrl, RefusesUserInformationAndFormsThatDoNotReadBack) {
  const BaseCase cases[] = {
      {"http://user:pass@relay.example.com", nullptr, kBaseUrlUserInfo},
      {"https://user@relay.example.com/v1", nullptr, kBaseUrlUserInfo},
      {"https://:pass@relay.example.com", nullptr, kBaseUrlUserInfo},
      {"https://@relay.example.com", nullptr, kBaseUrlUserInfo},
      {"  HTTPS://USER:PASS@Relay.Example.com:8443/v1/  ", nullptr, kBaseUrlUserInfo},
      {"http:\\\\user:pass@relay.example.com", nullptr, kBaseUrlUserInfo},
      {"https:user@relay.example.com", nullptr, kBaseUrlUserInfo},
      {"https://us\ter@relay.example.com", nullptr, kBaseUrlUserInfo},
      {"https://user%40x:p%3Aw@relay.example.com", nullptr, kBaseUrlUserInfo},
      {"https://user:pass@", nullptr, kBaseUrlUserInfo},
      {"https://a@b@relay.example.com", nullptr, kBaseUrlUserInfo},
      {"https://ü:ß@relay.example.com", nullptr, kBaseUrlUserInfo},
      // "@" after the host is part of the path, query or fragment, and a scheme without an
      // authority has none: no user information.
      {"mailto:user@relay.example.com", nullptr, kBaseUrlNotHttp},
      {"https://relay.example.com/@user", "https://relay.example.com/@user", {}},
      {"https://relay.example.com/v1?u=a@b", "https://relay.example.com/v1", {}},
      {"https://relay.example.com#a@b", "https://relay.example.com", {}},
      {"https://relay.example.com\\@x", "https://relay.example.com/@x", {}},
      // International names: taken in their ASCII form when that reads back as itself.
      {"https://ü.example/v1", "https://xn--tda.example/v1", {}},
      {"https://ＲＥＬＡＹ．example．com/", "https://relay.example.com", {}},
      {"https://中文.example.com", "https://xn--fiq228c.example.com", {}},
      {"https://㈠.example.com/v1", nullptr, kBaseUrlInvalid},
      {"https://ａ！.example/", nullptr, kBaseUrlInvalid},
      {"https://⑴.example/", nullptr, kBaseUrlInvalid},
      {"https://a＜b.example/", nullptr, kBaseUrlInvalid},
      // International names, full-width dots and the ideographic full stop as the trailing dot.
      {"https://Bücher.example./v1/", "https://xn--bcher-kva.example./v1", {}},
      {"https://ｂüｃｈｅｒ．example。", "https://xn--bcher-kva.example.", {}},
      {"https://xn--bcher-kva.example./", "https://xn--bcher-kva.example.", {}},
      {"https://例え。jp。", "https://xn--r8jz45g.jp.", {}},
      // Percent-encoded bytes, decoded before the host is read: what they spell is judged.
      {"https://%72elay.example.com/v1", "https://relay.example.com/v1", {}},
      {"https://b%C3%BCcher.example", "https://xn--bcher-kva.example", {}},
      {"https://RE%4Cay.Example.com.", "https://relay.example.com.", {}},
      {"https://%E3%88%A0.example.com", nullptr, kBaseUrlInvalid},
      {"https://relay%2Eexample.com", "https://relay.example.com", {}},
      {"https://relay%2Fexample.com", nullptr, kBaseUrlInvalid},
      {"https://a%20b.example", nullptr, kBaseUrlInvalid},
      {"https://%00.example", nullptr, kBaseUrlInvalid},
      {"http://%31%32%37.0.0.2:8080/", "http://127.0.0.2:8080", {}},
      // IPv6 literals: written in their shortest form; a zone id (escaped or not) is refused.
      {"http://[fe80::1%25eth0]/", nullptr, kBaseUrlInvalid},
      {"http://[fe80::1%eth0]:8080/v1", nullptr, kBaseUrlInvalid},
      {"http://[FE80::1%25en0]:8443/", nullptr, kBaseUrlInvalid},
      {"http://[::ffff:1.2.3.4%25x]/", nullptr, kBaseUrlInvalid},
      {"http://[2001:DB8:0:0:0:0:0:1]:8443/v1/", "http://[2001:db8::1]:8443/v1", {}},
      {"http://[::FFFF:192.0.2.1]/", "http://[::ffff:c000:201]", {}},
      {"http://[::1]./", nullptr, kBaseUrlInvalid},
      {"http://[::2]:0080/", "http://[::2]", {}},
      // One trailing dot (the root) is kept on a name and dropped from an IPv4 address; two are an
      // empty label.
      {"https://relay.example.com./v1/", "https://relay.example.com./v1", {}},
      {"https://relay.example.com.:8443", "https://relay.example.com.:8443", {}},
      {"https://relay.example.com../", nullptr, kBaseUrlInvalid},
      {"https://relay．example．com．/", "https://relay.example.com.", {}},
      {"http://192.0.2.1./", "http://192.0.2.1", {}},
      {"http://192.0.2.1../", nullptr, kBaseUrlInvalid},
      {"https://./", nullptr, kBaseUrlInvalid},
      {"https://a..b/", nullptr, kBaseUrlInvalid},
  };
  for (const auto& c : cases) {
    auto got = normalize_base_url(c.input);
    if (c.normalized) {
      ASSERT_TRUE(got.has_value()) << '"' << c.input << "\": " << got.error();
      EXPECT_EQ(*got, c.normalized) << c.input;
      auto again = normalize_base_url(*got);
      ASSERT_TRUE(again.has_value()) << *got << ": " << again.error();
      EXPECT_EQ(*again, *got) << "the normalised form reads back as itself";
    } else {
      ASSERT_FALSE(got.has_value()) << '"' << c.input << "\" gave " << *got;
      EXPECT_EQ(got.error(), c.error) << c.input;
    }
  }
}

// Hosts that the domain mapping (NFKC with case folding, then Punycode) turns into something
// that is no host name: refused as they are typed, so that nothing is stored that the next start
// refuses.
TEST(NormalizeBaseUrl, RefusesHostsThatMapToNoHostName) {
  const char* hosts[] = {
      "㈠.example.com",        // "(一)": written out as xn--()-vu2c
      "⑴.example.com",         // "(1)"
      "🄐.example.com",         // "(a)"
      "ａ！.example.com",      // full-width "!"
      "ａ＊ｂ.example.com",    // full-width "*"
      "ex．．com",             // full-width dots making an empty label
      "．example.com",         // an empty first label
      "a＿b.example.com",      // full-width "_"
      "a／b.example.com",      // full-width "/"
      "℁.example.com",         // "a/c"
      "a﹖b.example.com",      // small "?"
      "a＃b.example.com",      // full-width "#"
      "a＠b.example.com",      // full-width "@"
      "a：b.example.com",      // full-width ":"
      "a﹕b.example.com",      // small ":"
      "a\u3000b.example.com",  // ideographic space
      "a\u00a0b.example.com",  // no-break space
      "⁇.example.com",         // "??"
      "a＝b.example.com",      // full-width "="
      "a％41.example.com",     // full-width "%"
  };
  for (const char* host : hosts) {
    for (const char* scheme : {"https://", "http://"}) {
      std::string input = std::string(scheme) + host + "/v1";
      auto got = normalize_base_url(input);
      ASSERT_FALSE(got.has_value()) << input << " gave " << *got;
      EXPECT_EQ(got.error(), kBaseUrlInvalid) << input;
    }
  }

  // Labels of 63 characters and names of 253 are host names; one more is not.
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  for (const auto& [host, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {label63 + ".example", true},
           {label63 + "a.example", false},
           {"ä" + std::string(55, 'a') + ".example", true},   // xn--… of 63 characters
           {"ä" + std::string(56, 'a') + ".example", false},  // xn--… of 64 characters
           {name253, true},
           {name253 + ".", true},
           {name253 + "b", false},
       }) {
    std::string input = "https://" + host;
    auto got = normalize_base_url(input);
    EXPECT_EQ(got.has_value(), ok) << input << ": " << (got ? *got : got.error());
  }
}

// International names that map to host names keep their Punycode form, which reads back as
// itself; and whatever the normaliser accepts, across code points that the mapping turns into
// letters, digits, punctuation, spaces or nothing, normalises to itself again and parses as a
// URL with the same host.
TEST(NormalizeBaseUrl, WhatItAcceptsNormalisesToItself) {
  const std::pair<const char*, const char*> names[] = {
      {"https://例え.jp/v1", "https://xn--r8jz45g.jp/v1"},
      {"https://Bücher.DE", "https://xn--bcher-kva.de"},
      {"https://ｂüｃｈｅｒ．ｄｅ/", "https://xn--bcher-kva.de"},
      {"https://xn--bcher-kva.de/", "https://xn--bcher-kva.de"},
      {"https://中国。cn:8443/api/", "https://xn--fiqs8s.cn:8443/api"},
      {"https://ÉCOLE.fr", "https://xn--cole-9oa.fr"},
      {"https://ｅｘ．ｃｏｍ", "https://ex.com"},
      {"https://㎏.example", "https://kg.example"},
      {"https://a\u00adb.example", "https://ab.example"},  // a soft hyphen maps to nothing
  };
  for (const auto& [input, normalized] : names) {
    auto got = normalize_base_url(input);
    ASSERT_TRUE(got.has_value()) << input << ": " << got.error();
    EXPECT_EQ(*got, normalized) << input;
  }

  auto utf8 = [](char32_t cp) {
    std::string out;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
  };
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x21, 0x7e},     {0xa0, 0x24ff},     {0x2e80, 0x33ff},   {0xa640, 0xa6ff},
      {0xfb00, 0xfffd}, {0x1d400, 0x1d7ff}, {0x1f100, 0x1f1ff},
  };
  int accepted = 0, refused = 0;
  for (const auto& [first, last] : ranges) {
    for (char32_t cp = first; cp <= last; ++cp) {
      if (cp >= 0xd800 && cp <= 0xdfff)
        continue;
      const std::string c = utf8(cp);
      for (const std::string& host : {c + ".example", "a" + c + "b.example", "x." + c}) {
        const std::string input = "https://" + host + ":8443/v1";
        auto once = normalize_base_url(input);
        if (!once) {
          ++refused;
          continue;
        }
        ++accepted;
        auto twice = normalize_base_url(*once);
        ASSERT_TRUE(twice.has_value())
            << input << " gave " << *once << ", refused: " << twice.error();
        ASSERT_EQ(*twice, *once) << input;
        auto parsed = parse_url(*once);
        ASSERT_TRUE(parsed.has_value()) << *once;
        EXPECT_EQ(parse_url(parsed->href())->href(), parsed->href()) << input;
      }
    }
  }
  // Both sides of the rule were reached.
  EXPECT_GT(accepted, 10000);
  EXPECT_GT(refused, 1000);
}

TEST(ValidateEndpointUrl, RefusesThisMachineInEverySpelling) {
  const char* local[] = {
      "http://localhost:3000",
      "https://LOCALHOST/v1",
      "http://localhost./",
      "http://127.0.0.1:8080/",
      "http://127.1/",
      "http://0x7f.1/",
      "http://0x7f000001/",
      "http://2130706433/",
      "http://0177.0.0.01/",
      "http://127.0.0.1./",
      "http://[::1]:8080/",
      "http://[0:0:0:0:0:0:0:1]/",
      "http://[0::1]/",
      "http://%6c%6fcalhost/",
      "http://ｌｏｃａｌｈｏｓｔ/",
      "http://127。0。0。1/",
      // The whole loopback range, the unspecified addresses, and both in IPv6's IPv4-mapped and
      // IPv4-compatible forms: the address decides, not its spelling.
      "http://127.0.0.2/",
      "http://127.255.255.254:9/",
      "http://0.0.0.0:8080/",
      "http://0/",
      "http://[::]/",
      "http://[::ffff:127.0.0.1]:81/",
      "http://[::ffff:7f00:1]/",
      "http://[::ffff:127.9.9.9]/",
      "http://[::ffff:0.0.0.0]/",
      "http://[::127.0.0.1]/",
      "http://[0:0:0:0:0:0:7f00:1]/",
      "https://api.localhost/v1",
      "http://A.B.LOCALHOST./",
  };
  for (const char* input : local) {
    auto got = validate_endpoint_url(input);
    ASSERT_FALSE(got.has_value()) << input << " passed as " << *got;
    EXPECT_EQ(got.error(), kEndpointLocal) << input;
  }

  const BaseCase others[] = {
      {" https://Relay.Example.com/v1/ ", "https://relay.example.com/v1", {}},
      {"http://128.0.0.1/", "http://128.0.0.1", {}},
      {"http://192.0.2.2:8080/", "http://192.0.2.2:8080", {}},
      {"http://[::ffff:192.0.2.2]/", "http://[::ffff:c000:202]", {}},
      {"http://[2001:db8::7f00:1]/", "http://[2001:db8::7f00:1]", {}},
      {"http://localhost.example.com/", "http://localhost.example.com", {}},
      {"http://notlocalhost/", "http://notlocalhost", {}},
      {"http://[::2]/", "http://[::2]", {}},
      {"ftp://relay.example.com/", nullptr, kBaseUrlNotHttp},
      {"relay.example.com", nullptr, kBaseUrlInvalid},
      // The full-width "！" maps to "!", which no host name holds: refused as it is typed,
      // before anything is stored that would not read back.
      {"http://ａ！.example/", nullptr, kBaseUrlInvalid},
      {"http://user:pw@relay.example.com/", "http://user:pw@relay.example.com", {}},
      {"https://ü.example/v1", "https://xn--tda.example/v1", {}},
      {"https://ＲＥＬＡＹ．example．com/", "https://relay.example.com", {}},
  };
  for (const auto& c : others) {
    auto got = validate_endpoint_url(c.input);
    if (c.normalized) {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error();
      EXPECT_EQ(*got, c.normalized);
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error(), c.error) << c.input;
    }
  }
}

// Plain addresses are normalised without running the address parser: across schemes, hosts,
// ports and paths on both sides of that shortcut's limits, the result is the parser's, read
// back for the host check.
TEST(ValidateEndpointUrl, GivesTheParsersFormForEveryAddress) {
  const char* schemes[] = {"https://", "http://", "HTTPS://", "hTTp://"};
  const std::string hosts[] = {"relay.example.com",
                               "RELAY.Example.COM",
                               "a",
                               "-a-.b",
                               "x--y.com",
                               "9lives.example",
                               "example.123",
                               "a..b",
                               "xn--tda.com",
                               "localhost",
                               "LocalHost",
                               "localhost.example",
                               "ex_ample.com",
                               "ex.com.",
                               std::string(63, 'a') + ".example",
                               std::string(64, 'a') + ".example",
                               std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(61, 'd'),
                               std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(62, 'd')};
  const char* ports[] = {"", ":80", ":443", ":8080", ":65535", ":65536", ":0", ":080", ":"};
  const char* paths[] = {"",       "/",    "//",    "/v1",  "/v1/", "/V1/a.b/~x_y-z",
                         "/a//b",  "/./a", "/a/..", "/...", "/a?b", "/a#b",
                         "/a%20b", "/a b", "/a/.",  "/ü",   "///"};
  for (const char* scheme : schemes) {
    for (const std::string& host : hosts) {
      for (const char* port : ports) {
        for (const char* path : paths) {
          std::string input = std::string(scheme) + host + port + path;
          std::expected<std::string, std::string> expected = normalize_base_url(input);
          if (expected) {
            auto again = parse_url(*expected);
            std::string_view name = again ? std::string_view(again->host) : std::string_view();
            if (name.size() > 1 && name.back() == '.')
              name.remove_suffix(1);
            if (!again)
              expected = std::unexpected(std::string(kEndpointInvalid));
            else if (name == "localhost" || name == "127.0.0.1" || name == "[::1]")
              expected = std::unexpected(std::string(kEndpointLocal));
          }
          auto describe = [](const std::expected<std::string, std::string>& r) {
            return r ? "address " + *r : "error " + r.error();
          };
          EXPECT_EQ(describe(validate_endpoint_url(input)), describe(expected)) << input;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora
