/*
 * Checks how addresses, prefixes and host:port pairs are parsed, classified and printed, with
 * tables whose rows each run under their own trace. Text becomes an Addr or a Prefix first, and
 * refused input yields an empty result, which must be tested before it is dereferenced. An IPv4
 * address written inside IPv6 as ::ffff:a.b.c.d counts as plain IPv4 throughout, so classification
 * and prefix matching treat both spellings alike. Splitting a host from its port works on text
 * alone and leaves the host unparsed.
 */
#include <gtest/gtest.h>

#include "internal/platform/netaddr.h"

namespace velko::netaddr {
namespace {

// Printing gives one canonical form: lower case, and dotted IPv4 for mapped addresses.
// "::FFFF:0a01:0203" holds the bytes 0a, 01, 02 and 03 and so prints as 10.1.2.3. Parsing is
// strict: a leading zero, a trailing blank, brackets or an empty zone after "%" refuse the whole
// text.
TEST(NetAddr, ParseAndPrint) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: refused
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::FFFF:0a01:0203", "10.1.2.3"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"010.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4 ", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"fe80::1%", nullptr},
      {"[::1]", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto a = Addr::parse(tc.text);
    // A refused row has nothing to print, so it must leave the loop before the dereference below.
    if (!tc.printed) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->toString(), tc.printed);
  }
  EXPECT_TRUE(*Addr::parse("::ffff:1.2.3.4") == *Addr::parse("1.2.3.4"));
  // Without the ffff group the address stays IPv6, so it differs from the IPv4 address with the
  // same last four bytes.
  EXPECT_FALSE(*Addr::parse("::1.2.3.4") == *Addr::parse("1.2.3.4"));
}

TEST(NetAddr, Classification) {
  struct Case {
    const char* text;
    bool loopback, priv, linkLocal, global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false},
      {"127.255.0.9", true, false, false, false},
      {"::1", true, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false},
      {"10.0.0.1", false, true, false, true},
      {"172.16.0.1", false, true, false, true},
      {"172.31.255.255", false, true, false, true},
      {"172.32.0.1", false, false, false, true},
      {"172.15.255.255", false, false, false, true},
      {"192.168.1.1", false, true, false, true},
      {"::ffff:192.168.1.1", false, true, false, true},
      {"fc00::1", false, true, false, true},
      {"fdff::1", false, true, false, true},
      {"fe00::1", false, false, false, true},
      {"169.254.1.1", false, false, true, false},
      {"fe80::1", false, false, true, false},
      {"febf::1", false, false, true, false},
      {"fec0::1", false, false, false, true},
      {"8.8.8.8", false, false, false, true},
      {"2001:db8::1", false, false, false, true},
      {"0.0.0.0", false, false, false, false},
      {"::", false, false, false, false},
      {"224.0.0.1", false, false, false, false},
      {"ff02::1", false, false, false, false},
      {"255.255.255.255", false, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto a = Addr::parse(tc.text);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->isLoopback(), tc.loopback);
    EXPECT_EQ(a->isPrivate(), tc.priv);
    EXPECT_EQ(a->isLinkLocalUnicast(), tc.linkLocal);
    EXPECT_EQ(a->isGlobalUnicast(), tc.global);
  }
  EXPECT_TRUE(Addr::parse("0.0.0.0")->isUnspecified());
  EXPECT_TRUE(Addr::parse("::")->isUnspecified());
  EXPECT_FALSE(Addr::parse("0.0.0.1")->isUnspecified());
  EXPECT_TRUE(Addr::parse("224.0.0.251")->isLinkLocalMulticast());
  EXPECT_TRUE(Addr::parse("ff02::fb")->isLinkLocalMulticast());
  EXPECT_TRUE(Addr::parse("ff05::1")->isMulticast());
  // ff05::1 is multicast with a wider scope than the link, so the general test holds and the
  // link-local one does not.
  EXPECT_FALSE(Addr::parse("ff05::1")->isLinkLocalMulticast());
}

TEST(NetAddr, Prefixes) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool contained;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are masked off
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},  // an IPv6 prefix holds no IPv4 address
      {"2001::/23", "2001:1ff::1", true},
      {"2001::/23", "2001:200::1", false},
      {"fc00::/7", "fd12:3456::1", true},
      {"2002::/16", "2002:c000:0204::1", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.prefix) + " " + tc.addr);
    auto p = Prefix::parse(tc.prefix);
    ASSERT_TRUE(p);
    auto a = Addr::parse(tc.addr);
    ASSERT_TRUE(a);
    EXPECT_EQ(p->contains(*a), tc.contained);
  }
  // A prefix needs a length, in plain decimal without sign or leading zero, and within the 32 or
  // 128 bits of its family. A zone is refused as well.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/08", "x/8",
                          "10.0.0.0/8/8", "fe80::%eth0/64"}) {
    EXPECT_FALSE(Prefix::parse(bad)) << bad;
  }
  EXPECT_EQ(Prefix::parse("10.1.2.3/16")->base().toString(), "10.1.0.0");
  // The first two groups fill 32 bits, so /33 keeps only the top bit of ffff, which leaves 8000.
  EXPECT_EQ(Prefix::parse("2001:db8:ffff::/33")->base().toString(), "2001:db8:8000::");
}

// An empty host or port is a valid result and differs from a refusal. An IPv6 host needs brackets,
// because in "::1:80" nothing tells the port from the address.
TEST(NetAddr, SplitHostPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:7474", "127.0.0.1", "7474"},
      {":7474", "", "7474"},
      {"[::1]:5678", "::1", "5678"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"example.com:443", "example.com", "443"},
      {"host:", "host", ""},
      {"127.0.0.1", nullptr, nullptr},
      {"::1:80", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"[::1]x:80", nullptr, nullptr},
      {"a]:80", nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto hp = splitHostPort(tc.text);
    if (!tc.host) {
      EXPECT_FALSE(hp);
      continue;
    }
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->host, tc.host);
    EXPECT_EQ(hp->port, tc.port);
  }
  // The brackets are put back for a host with colons, so the joined text can be split again.
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
}

}  // namespace
}  // namespace velko::netaddr
