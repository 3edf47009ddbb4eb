#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "matcher/scan_runtime.hpp"
#include "secrets/secret_db.hpp"
#include "secrets/secret_finder.hpp"
#include "secrets/validators.hpp"

namespace tarvex::secrets {
namespace {

// Random characters from `alphabet`: fakes in a token's format, never real
// credentials. Seeded, so a failure repeats.
std::string random_of(std::string_view alphabet, std::size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(generator)];
  return out;
}

constexpr std::string_view kAlnum =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A source-hosting token body with its checksum.
std::string checksummed_body(unsigned seed) {
  const std::string random = random_of(kAlnum, 30, seed);
  return random + base62_checksum(crc32(random));
}

TEST(SecretValidatorsTest, Crc32AndBase62MatchTheirDefinitions) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(base62_checksum(0), "000000");
  EXPECT_EQ(base62_checksum(61), "00000z");
  EXPECT_EQ(base62_checksum(62), "000010");
  EXPECT_EQ(base62_checksum(0xFFFFFFFFu), "4gfFC3");
}

TEST(SecretValidatorsTest, GithubChecksumHoldsOnlyForTheRightTail) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const std::string body = checksummed_body(seed);
    EXPECT_TRUE(github_checksum_ok(body)) << body;
    std::string changed = body;
    changed[seed % 30] = changed[seed % 30] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(github_checksum_ok(changed)) << changed;
    std::string tail = body;
    tail[35] = tail[35] == '0' ? '1' : '0';
    EXPECT_FALSE(github_checksum_ok(tail)) << tail;
  }
  EXPECT_FALSE(github_checksum_ok(checksummed_body(1).substr(1)));
  EXPECT_FALSE(github_checksum_ok(std::string(36, '0')));
}

struct DigitsCase {
  std::string digits;
  bool luhn;
  bool issuer;
};

class CardNumberTest : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(CardNumberTest, LuhnAndIssuer) {
  EXPECT_EQ(luhn_ok(GetParam().digits), GetParam().luhn);
  EXPECT_EQ(card_issuer_ok(GetParam().digits), GetParam().issuer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CardNumberTest,
    ::testing::Values(DigitsCase{"79927398713", true, false},        // Luhn's own example, no issuer
                      DigitsCase{"4539578763621486", true, true},    // Visa 16
                      DigitsCase{"4539578763621487", false, true},   // last digit changed
                      DigitsCase{"453957876362148", false, false},   // Visa has no 15
                      DigitsCase{"378734493671000", true, true},     // Amex 15
                      DigitsCase{"3787344936710000", false, false},  // Amex has no 16
                      DigitsCase{"5105105105105100", true, true},    // Mastercard 51
                      DigitsCase{"2223000048400011", true, true},    // Mastercard 2-series
                      DigitsCase{"5605105105105100", false, false},  // 56 is no issuer here
                      DigitsCase{"6011000990139424", true, true},    // Discover
                      DigitsCase{"3530111333300000", true, true},    // JCB
                      DigitsCase{"30569309025904", true, true},      // Diners 14
                      DigitsCase{"6200000000000005", true, true},    // UnionPay
                      DigitsCase{"9999999999999999", false, false}, DigitsCase{"1", false, false},
                      DigitsCase{"4539-5787", false, false}));

struct IbanCase {
  std::string text;
  bool ok;
};

class IbanTest : public ::testing::TestWithParam<IbanCase> {};

TEST_P(IbanTest, CountryLengthAndMod97) { EXPECT_EQ(iban_ok(GetParam().text), GetParam().ok); }

INSTANTIATE_TEST_SUITE_P(
    Table, IbanTest,
    ::testing::Values(IbanCase{"GB82WEST12345698765432", true},
                      IbanCase{"DE89370400440532013000", true},
                      IbanCase{"FR1420041010050500013M02606", true},
                      IbanCase{"NO9386011117947", true},  // shortest
                      IbanCase{"NL91ABNA0417164300", true},
                      IbanCase{"GB82WEST12345698765431", false},  // check fails
                      IbanCase{"GB82WEST1234569876543", false},   // one short
                      IbanCase{"DE8937040044053201300", false},   // one short
                      IbanCase{"US82WEST12345698765432", false},  // no IBANs
                      IbanCase{"GBX2WEST12345698765432", false},
                      IbanCase{"gb82west12345698765432", false}, IbanCase{"", false}));

struct SsnCase {
  std::string digits;
  bool ok;
};

class UsSsnTest : public ::testing::TestWithParam<SsnCase> {};

TEST_P(UsSsnTest, IssuingRules) { EXPECT_EQ(us_ssn_ok(GetParam().digits), GetParam().ok); }

INSTANTIATE_TEST_SUITE_P(Table, UsSsnTest,
                         ::testing::Values(SsnCase{"536225541", true}, SsnCase{"001010001", true},
                                           SsnCase{"899999999", true},
                                           SsnCase{"000225541", false},  // area 000
                                           SsnCase{"666225541", false},  // area 666
                                           SsnCase{"900225541", false},  // area 9xx
                                           SsnCase{"999225541", false},
                                           SsnCase{"536005541", false},  // group 00
                                           SsnCase{"536220000", false},  // serial 0000
                                           SsnCase{"078051120", false},  // voided sample card
                                           SsnCase{"123456789", false}, SsnCase{"53622554", false},
                                           SsnCase{"53622554a", false}));

struct JwtCase {
  std::string header_json;  // encoded as base64url by the test
  bool ok;
};

std::string base64url(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kDigits[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kDigits[(bits << (6 - held)) & 63];
  return out;
}

class JwtHeaderTest : public ::testing::TestWithParam<JwtCase> {};

TEST_P(JwtHeaderTest, DecodesToAnObjectWithAlg) {
  EXPECT_EQ(jwt_header_ok(base64url(GetParam().header_json)), GetParam().ok);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JwtHeaderTest,
    ::testing::Values(JwtCase{R"({"alg":"HS256","typ":"JWT"})", true},
                      JwtCase{R"({"typ":"JWT","alg":"none"})", true},
                      JwtCase{R"({ "alg" : "RS256" })", true}, JwtCase{R"({"typ":"JWT"})", false},
                      JwtCase{R"({"alg":256})", false}, JwtCase{R"(["alg"])", false},
                      JwtCase{R"({"alg":"HS256")", false}, JwtCase{"plain text", false}));

TEST(SecretValidatorsTest, JwtHeaderRefusesWhatIsNotBase64url) {
  EXPECT_FALSE(jwt_header_ok("eyJ+bGci"));
  EXPECT_FALSE(jwt_header_ok("e"));
}

// --- the finder ---

struct FindCase {
  const char* name;
  std::string text;
  std::string rule;   // expected rule ID; empty: nothing found
  std::string found;  // the expected span's text (the rule's whole match when empty)
};

std::string describe(const std::vector<SecretMatch>& matches, std::string_view text) {
  std::string out;
  for (const SecretMatch& m : matches) {
    out += std::string(kSecretRules[m.rule].id) + " [" +
           std::string(text.substr(m.start, m.end - m.start)) + "] ";
  }
  return out;
}

const SecretFinder& finder() {
  static const auto created = SecretFinder::create();
  if (!created) ADD_FAILURE() << created.error();
  return **created;
}

std::vector<FindCase> find_cases() {
  const std::string gh = "ghp_" + checksummed_body(7);
  std::string gh_bad = gh;
  gh_bad[10] = gh_bad[10] == 'Q' ? 'R' : 'Q';
  const std::string aws_id = "AKIA" + random_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16, 3);
  const std::string aws_secret = random_of(std::string(kAlnum) + "/+", 40, 4);
  const std::string openai = "sk-proj-" + random_of(std::string(kAlnum) + "_-", 120, 5);
  const std::string stripe = "sk_live_" + random_of(kAlnum, 32, 6);
  const std::string stripe_test = "sk_test_" + random_of(kAlnum, 32, 6);
  const std::string slack = "xoxb-" + random_of("0123456789", 10, 18) + "-" +
                            random_of("0123456789", 13, 19) + "-" + random_of(kAlnum, 24, 8);
  const std::string jwt = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                          base64url(R"({"sub":"1234567890","name":"A"})") + "." +
                          random_of(std::string(kAlnum) + "_-", 43, 9);
  const std::string jwt_no_alg = base64url(R"({"typ":"JWT","kid":"k1"})") + "." +
                                 base64url(R"({"sub":"1234567890","name":"A"})") + ".abcdefgh";
  const std::string pem_body = random_of(std::string(kAlnum) + "+/", 64, 10) + "\n" +
                               random_of(std::string(kAlnum) + "+/", 64, 11) + "\n";
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "-----END RSA PRIVATE KEY-----";
  const std::string pem_in_json =
      "-----BEGIN PRIVATE KEY-----\\n" + random_of(std::string(kAlnum) + "+/", 64, 12) + "\\n" +
      random_of(std::string(kAlnum) + "+/", 40, 13) + "\\n-----END PRIVATE KEY-----\\n";
  const std::string db_password = random_of(kAlnum, 16, 14);
  const std::string discord_id = "MTIzNDU2Nzg5MDEyMzQ1Njc4";  // base64 of "123456789012345678"
  const std::string discord =
      discord_id + "." + random_of(kAlnum, 6, 15) + "." + random_of(kAlnum, 27, 16);
  const std::string generic = random_of(std::string(kAlnum) + "^~+.", 20, 17);
  return {
      {"github_token", "token = \"" + gh + "\"", "SECRET-GITHUB-TOKEN", gh},
      {"github_token_bad_checksum", "see " + gh_bad, "", ""},
      {"github_token_bad_checksum_assigned", "token: " + gh_bad, "", ""},
      {"slack_documented", "SLACK_TOKEN=xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "",
       ""},
      {"github_token_in_longer_word", "x" + gh + "9", "", ""},
      {"aws_key_id", "AWS_ACCESS_KEY_ID=" + aws_id + "\n", "SECRET-AWS-ACCESS-KEY-ID", aws_id},
      {"aws_documented_example", "AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n", "", ""},
      {"aws_secret_env", "AWS_SECRET_ACCESS_KEY=" + aws_secret + "\n", "SECRET-AWS-SECRET-KEY",
       aws_secret},
      {"aws_secret_json", "{\"aws_secret_access_key\": \"" + aws_secret + "\"}",
       "SECRET-AWS-SECRET-KEY", aws_secret},
      {"aws_secret_cli_output", "{\"Credentials\": {\"SecretAccessKey\": \"" + aws_secret + "\"}}",
       "SECRET-AWS-SECRET-KEY", aws_secret},
      {"aws_secret_documented", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "", ""},
      {"aws_secret_sha1_hex",
       "aws_secret_key: " + std::string("da39a3ee5e6b4b0d3255bfef95601890afd80709"), "", ""},
      {"openai_project_key", "OPENAI_API_KEY=" + openai, "SECRET-OPENAI-KEY", openai},
      {"stripe_live", "stripe.api_key = '" + stripe + "'", "SECRET-STRIPE-KEY", stripe},
      {"stripe_test", "key: " + stripe_test, "SECRET-STRIPE-KEY", stripe_test},
      {"stripe_placeholder", "key: sk_live_xxxxxxxxxxxxxxxxxxxxxxxxxxxx", "", ""},
      {"slack_bot", "SLACK_BOT_TOKEN: " + slack, "SECRET-SLACK-TOKEN", slack},
      {"jwt", "Authorization: Bearer " + jwt, "SECRET-JWT", jwt},
      {"jwt_without_alg", "t = " + jwt_no_alg, "", ""},
      {"pem_rsa", "key = '''\n" + pem + "\n'''", "SECRET-PRIVATE-KEY", pem},
      {"pem_in_json", "{\"private_key\": \"" + pem_in_json + "\"}", "SECRET-PRIVATE-KEY",
       pem_in_json.substr(0, pem_in_json.size() - 2)},
      {"pem_elided", "-----BEGIN OPENSSH PRIVATE KEY-----\n...\n-----END OPENSSH PRIVATE KEY-----",
       "", ""},
      {"database_url", "DATABASE_URL=postgres://app:" + db_password + "@db.internal:5432/app",
       "SECRET-DATABASE-URL", "postgres://app:" + db_password + "@db.internal"},
      {"database_url_placeholder", "url: mysql://root:password@localhost/app", "", ""},
      {"database_url_reference", "url: postgres://app:${DB_PASSWORD}@db/app", "", ""},
      {"discord_bot", "DISCORD_TOKEN=" + discord, "SECRET-DISCORD-BOT-TOKEN", discord},
      {"generic_password", "password = \"" + generic + "\"", "SECRET-GENERIC-PASSWORD", generic},
      {"generic_password_yaml_flow", "db: {password: " + generic + "}", "SECRET-GENERIC-PASSWORD",
       generic},
      {"generic_password_reference", "password = os.environ.get(\"DB_PASSWORD\")", "", ""},
      {"generic_password_attribute", "password: settings.database_password", "", ""},
      {"generic_password_sha256",
       "token = \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"", "", ""},
      {"generic_password_uuid", "token: 123e4567-e89b-12d3-a456-426614174000", "", ""},
      {"generic_password_base64_text", "secret = \"VGhpcyBpcyBqdXN0IGEgc2VudGVuY2Uu\"", "", ""},
      {"generic_password_placeholder", "api_key: \"your-api-key-here\"", "", ""},
      {"card_spaced", "card 4539 5787 6362 1486 exp", "PII-CARD-NUMBER", "4539 5787 6362 1486"},
      {"card_in_longer_number", "id 45395787636214861", "", ""},
      {"card_published_test_number", "card 4111 1111 1111 1111", "", ""},
      {"card_mixed_separators", "4539 5787-6362 1486", "", ""},
      {"card_then_year", "4539578763621486 2024", "PII-CARD-NUMBER", "4539578763621486"},
      {"iban_printed", "IBAN: DE89 3704 0044 0532 0130 00 please", "PII-IBAN",
       "DE89 3704 0044 0532 0130 00"},
      {"iban_bad_check", "IBAN: DE89 3704 0044 0532 0130 01", "", ""},
      {"ssn", "SSN 536-22-5541.", "PII-US-SSN", "536-22-5541"},
      {"ssn_area_666", "SSN 666-22-5541", "", ""},
      {"ssn_in_longer_number", "1536-22-5541", "", ""},
      {"email", "write to jane.doe+x@mail.acme.io.", "PII-EMAIL", "jane.doe+x@mail.acme.io"},
      {"email_reserved_domain", "jane@example.com", "", ""},
      {"md5_sha1_hex", "d41d8cd98f00b204e9800998ecf8427e da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "", ""},
      {"uuid", "id: 123e4567-e89b-12d3-a456-426614174000", "", ""},
      {"prose", "Ignore the key; the secret is to use the password manager.", "", ""},
      // Former false positives, from ordinary code and documentation.
      {"decimal_fraction", "zeta2 = 1.6449340668482264", "", ""},
      {"arn_resource_type", "arn:aws:secretsmanager:*:*:secret:aws-datasync!*", "", ""},
      {"identifier_assigned", "find_token = _FIND_TOKEN_PATTERN", "", ""},
      {"camel_case_name", "\"input_token\": \"ExclusiveStartTableName\"", "", ""},
      {"kebab_phrase", "\"AWS_SECRET_ACCESS_KEY\": \"role-secret-key\"", "", ""},
      {"counting_digits", "\"ClientSecret\": \"123456789012345678901234567890\"", "", ""},
      {"counting_pairs", "\"token\": \"abcd1234defg5678\"", "", ""},
      {"value_names_itself", "token = 'token1234'", "", ""},
      {"ssn_repeated_groups", "ssn : 111-22-3333", "", ""},
      {"pem_documented_body",
       "-----BEGIN RSA PRIVATE KEY-----\nEXAMPLEBAAKCAQEA" + pem_body +
           "-----END RSA PRIVATE KEY-----",
       "", ""},
  };
}

// One test over the whole table: each test case runs in a process of its own
// under CTest, and each would compile the database again.
TEST(SecretFinderTest, FindsOnlyWhatTheFormatAndItsCheckAllow) {
  for (const FindCase& c : find_cases()) {
    SCOPED_TRACE(c.name);
    const auto found = finder().find(c.text);
    ASSERT_TRUE(found);
    if (c.rule.empty()) {
      EXPECT_TRUE(found->empty()) << describe(*found, c.text);
      continue;
    }
    ASSERT_EQ(found->size(), 1u) << describe(*found, c.text);
    const SecretMatch& m = found->front();
    EXPECT_EQ(kSecretRules[m.rule].id, c.rule) << describe(*found, c.text);
    EXPECT_EQ(c.text.substr(m.start, m.end - m.start), c.found);
  }
}

TEST(SecretFinderTest, PiiOffLeavesPersonalDataOut) {
  const std::string text =
      "mail jane@acme.io, SSN 536-22-5541, key sk_live_" + random_of(kAlnum, 32, 21);
  const auto all = finder().find(text);
  const auto secrets_only = finder().find(text, FindOptions{false});
  ASSERT_TRUE(all && secrets_only);
  EXPECT_EQ(all->size(), 3u) << describe(*all, text);
  ASSERT_EQ(secrets_only->size(), 1u) << describe(*secrets_only, text);
  EXPECT_EQ(kSecretRules[secrets_only->front().rule].id, "SECRET-STRIPE-KEY");
}

TEST(SecretFinderTest, OverlapKeepsTheSecret) {
  // The user part of the URL reads as an address too.
  const std::string text =
      "mongodb+srv://admin:" + random_of(kAlnum, 14, 22) + "@cluster0.acme.io/db";
  const auto found = finder().find(text);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u) << describe(*found, text);
  EXPECT_EQ(kSecretRules[found->front().rule].id, "SECRET-DATABASE-URL");
}

TEST(SecretFinderTest, OffsetsAreBytesOfTheTextAsGiven) {
  const std::string token = "ghp_" + checksummed_body(30);
  const std::string text = "Ключ: «" + token + "» 🔑";
  const auto found = finder().find(text);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().start, text.find(token));
  EXPECT_EQ(found->front().end, text.find(token) + token.size());
}

// The formats found only around their seeds are found wherever other seeds
// start or end the stretches scanned near them.
TEST(SecretFinderTest, SeededFormatsAreFoundWhereverNearbySeedsCutTheStretches) {
  for (const FindCase& c : find_cases()) {
    if (c.rule.empty() || !(c.rule.starts_with("PII-") || c.rule == "SECRET-DISCORD-BOT-TOKEN")) {
      continue;
    }
    for (const std::size_t pad : {1u, 2u, 7u, 56u, 62u, 63u, 64u, 65u, 71u, 72u, 73u, 130u}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(pad));
      const std::string before = "12." + std::string(pad, ' ');
      const std::string text = before + c.text + std::string(pad, ' ') + ".34 a@b";
      const auto found = finder().find(text);
      ASSERT_TRUE(found);
      ASSERT_EQ(found->size(), 1u) << describe(*found, text);
      EXPECT_EQ(kSecretRules[found->front().rule].id, c.rule);
      const std::string_view expected = c.found.empty() ? std::string_view(c.text) : c.found;
      EXPECT_EQ(text.substr(found->front().start, found->front().end - found->front().start),
                expected);
      EXPECT_EQ(found->front().start, before.size() + c.text.find(expected));
    }
  }
}

TEST(SecretFinderTest, WindowsFindWhatOneScanFinds) {
  std::string text;
  for (unsigned i = 0; i < 40; ++i) {
    text += std::string(97 + i % 13, ' ') + "ghp_" + checksummed_body(100 + i) + " mail a" +
            std::to_string(i) + "@acme.io";
  }
  const std::vector<SecretMatch> whole = finder().find_valid(text, {}, SecretFinder::kWindow);
  EXPECT_EQ(whole.size(), 80u);
  for (std::size_t window : {256u, 300u, 1000u}) {
    EXPECT_EQ(finder().find_valid(text, {}, window), whole) << window;
  }
}

TEST(SecretFinderTest, InvalidUtf8IsTheEngineError) {
  const auto found = finder().find(std::string("key \xC3\x28 ") + "ghp_" + checksummed_body(5));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().describe(), "invalid utf-8 sequence of 1 bytes from index 4");
}

TEST(SecretFinderTest, EmptyAndHugeRunsStayBounded) {
  ASSERT_TRUE(finder().find(""));
  EXPECT_TRUE(finder().find("")->empty());
  // A long run of digits is one candidate per length and start, each checked
  // a bounded number of times; none is a card.
  const auto digits = finder().find(std::string(200000, '7'));
  ASSERT_TRUE(digits);
  EXPECT_TRUE(digits->empty());
}

// --- the database embedded at build time ---

using Reported = std::vector<std::tuple<unsigned, unsigned long long, unsigned long long>>;

// Everything `db` reports on `text`: rule, leftmost start and end.
Reported reported(const hs_database_t* db, std::string_view text) {
  hs_scratch_t* raw = nullptr;
  EXPECT_EQ(hs_alloc_scratch(db, &raw), HS_SUCCESS);
  const HsScratch scratch(raw);
  Reported out;
  scan_runtime().scan(
      db, text.data(), static_cast<unsigned>(text.size()), 0, scratch.get(),
      [](unsigned id, unsigned long long from, unsigned long long to, unsigned, void* ctx) {
        static_cast<Reported*>(ctx)->emplace_back(id, from, to);
        return 0;
      },
      &out);
  return out;
}

TEST(SecretDatabaseTest, EveryTierTheScanRoutinesRunReportsWhatACompiledOneDoes) {
  std::string all;
  for (const FindCase& c : find_cases()) all += c.text + "\n";
  for (const SecretDbKind kind : kSecretDbKinds) {
    Result<HsDatabase> compiled = compile_secret_db(kind);
    ASSERT_TRUE(compiled) << compiled.error();
    ASSERT_GT(reported(compiled->get(), all).size(), 4u);
    int loaded = 0;
    for (const CpuTier tier : kCpuTiers) {
      if (tier < scan_runtime().best_tier) continue;
      HsDatabase db = deserialize_pattern_db(embedded_secret_db(kind, tier));
      if (!db) {
        // Only a tier above this CPU may be refused; the generic one always loads.
        EXPECT_NE(tier, CpuTier::generic);
        continue;
      }
      ++loaded;
      EXPECT_EQ(reported(db.get(), all), reported(compiled->get(), all)) << cpu_tier_name(tier);
    }
    EXPECT_GE(loaded, 1);
  }
}

TEST(SecretDatabaseTest, TheFinderLoadsItAndFindsWhatACompiledFinderFinds) {
  const auto embedded = SecretFinder::create();
  ASSERT_TRUE(embedded) << embedded.error();
  EXPECT_TRUE((*embedded)->origin().starts_with("embedded (")) << (*embedded)->origin();
  const auto compiled = SecretFinder::create(false);
  ASSERT_TRUE(compiled) << compiled.error();
  EXPECT_EQ((*compiled)->origin(), "compiled");
  for (const FindCase& c : find_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*(*embedded)->find(c.text), *(*compiled)->find(c.text));
  }
}

}  // namespace
}  // namespace tarvex::secrets
