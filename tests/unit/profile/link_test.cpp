// Profile links: round trips through every field's awkward characters, the
// normal form shared with the add-profile window, and bad links with the
// message that names what is wrong.
#include "profile/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardel::profile {
namespace {

std::string messageOf(const Result<Profile>& r) { return r ? std::string("<ok>") : r.error().message(); }

// A peer that passes the rules, so that in a bad link the part under test is the one that gets
// reported.
const std::string kPeer = "tcp://198.51.100.1:9001";

TEST(ProfileLink, RoundTripsEveryField) {
  std::vector<std::string> sixteen;
  // Sixteen peers is the most a profile may have; BadLinksSayWhatIsWrong tries seventeen.
  for (int i = 0; i < 16; ++i) sixteen.push_back("tls://203.0.113." + std::to_string(i + 1) + ":443");
  // The cases also sit on the limits: ports 1 and 65535, a name of 160 bytes and 16 peers. The
  // peer ending in x%2By must come back with its %2B intact, so Link has to escape the percent
  // sign itself.
  const Profile cases[] = {
      {"Дом", "200::1", 3128, {kPeer}},
      // Characters that mean something in a URI, in the name and the peers.
      {"a&b=c#d?e/f%20 g+h", "2ff:ffff::abcd", 65535,
       {"tls://[2001:db8::1]:443?key=0123abcd&sni=peer.example", "quic://198.51.100.2:7003?sni=x%2By", kPeer}},
      {std::string(160, 'n'), "300::5", 1, sixteen},
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(p.Name);
    const std::string link = Link(p);
    // The host can be compared as it stands because these cases already use its canonical form.
    EXPECT_TRUE(link.starts_with("vardel://[" + p.Host + "]:" + std::to_string(p.Port) + "?name=")) << link;
    // A raw # would begin a fragment, which FromLink refuses, and a raw space would not belong in
    // a URI.
    EXPECT_EQ(link.find_first_of(" #"), std::string::npos) << link;
    auto back = FromLink(link);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, p);
  }
}

TEST(ProfileLink, NormalisedAsTheAddWindowDoes) {
  struct Case {
    std::string link;
    Profile want;
  };
  // The first link has no name, so one is built from the host after its zeros are shortened,
  // giving [200::1]:1080. In the second the name is unescaped and then trimmed, a lone slash is
  // accepted as the path, and the unknown parameter is ignored.
  const Case cases[] = {
      {"  VARDEL://[0200:0000::0001]:1080?peer=" + kPeer + "\n", {"[200::1]:1080", "200::1", 1080, {kPeer}}},
      {"vardel://[200::1]:1080/?name=%20%D0%94%D0%BE%D0%BC%20&peer=" + kPeer + "&future=1",
       {"Дом", "200::1", 1080, {kPeer}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto p = FromLink(c.link);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, c.want);
  }
}

TEST(ProfileLink, BadLinksSayWhatIsWrong) {
  struct Case {
    std::string link;
    std::string message;
  };
  // One peer more than allowed. Each starts with &, so the text can follow a name parameter.
  const std::string peers17 = [] {
    std::string q;
    for (int i = 0; i < 17; ++i) q += "&peer=" + kPeer;
    return q;
  }();
  // The shape of the link is checked before the profile's rules. Ports 0 and 65536 are read as
  // numbers and then fail the range rule, while a missing port has its own message. One peer
  // parameter is one peer: two addresses joined by %20 are not split but refused as a single bad
  // address.
  const Case cases[] = {
      {"", "ссылка должна начинаться с vardel://"},
      {"https://[200::1]:1080?peer=" + kPeer, "ссылка должна начинаться с vardel://"},
      {"[200::1]:1080", "ссылка должна начинаться с vardel://"},
      {"vardel://[200::1:1080?peer=" + kPeer, "ссылка повреждена: "},
      {"vardel://200.0.0.1:1080?peer=" + kPeer, "в ссылке нет адреса прокси в квадратных скобках"},
      {"vardel:?peer=" + kPeer, "в ссылке нет адреса прокси в квадратных скобках"},
      {"vardel://[200::1]?peer=" + kPeer, "в ссылке нет порта прокси"},
      {"vardel://[200::1]:?peer=" + kPeer, "в ссылке нет порта прокси"},
      {"vardel://user@[200::1]:1080?peer=" + kPeer, "в ссылке лишнее: user"},
      {"vardel://[200::1]:1080/x?peer=" + kPeer, "в ссылке лишнее: /x"},
      {"vardel://[200::1]:1080?peer=" + kPeer + "#f", "в ссылке лишнее: #f"},
      {"vardel://[200::1]:1080?name=a&name=b&peer=" + kPeer, "в ссылке два имени профиля"},
      // The profile's own rules, with their own messages.
      {"vardel://[2001:db8::1]:1080?peer=" + kPeer, "нужен IPv6 Yggdrasil из сети 200::/7"},
      {"vardel://[200::1]:0?peer=" + kPeer, "порт: от 1 до 65535"},
      {"vardel://[200::1]:65536?peer=" + kPeer, "порт: от 1 до 65535"},
      {"vardel://[200::1]:1080", "укажите от 1 до 16 пиров Yggdrasil"},
      {"vardel://[200::1]:1080?name=x" + peers17, "укажите от 1 до 16 пиров Yggdrasil"},
      {"vardel://[200::1]:1080?peer=nonsense", "неверный адрес пира: nonsense"},
      {"vardel://[200::1]:1080?peer=tcp://198.51.100.1:9001%20tcp://198.51.100.2:9001",
       "неверный адрес пира: tcp://198.51.100.1:9001 tcp://198.51.100.2:9001"},
      {"vardel://[200::1]:1080?peer=tcp://198.51.100.1", "у пира должен быть порт: tcp://198.51.100.1"},
      {"vardel://[200::1]:1080?name=" + std::string(161, 'n') + "&peer=" + kPeer, "слишком длинное имя профиля"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string got = messageOf(FromLink(c.link));
    // Only the start is compared, because the message for a damaged link goes on with further
    // detail after the colon.
    EXPECT_TRUE(got.starts_with(c.message)) << got;
  }
}

}  // namespace
}  // namespace vardel::profile
