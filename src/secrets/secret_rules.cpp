#include "secrets/secret_rules.hpp"

namespace tarvex::secrets {

std::string_view family_name(Family family) noexcept {
  return family == Family::pii ? "pii" : "secret";
}

namespace {

constexpr std::string_view kCredential = "CWE-798; OWASP LLM02:2025";
constexpr std::string_view kPersonal = "CWE-359; OWASP LLM02:2025; GDPR Art. 4(1)";

// "name = value" in code, .env, YAML, JSON and TOML shapes, up to the value.
#define TARVEX_ASSIGNED R"(["']?[ \t]{0,4}(?::=|=>|:|=)[ \t]{0,4}["']?)"

}  // namespace

const std::array<SecretRule, kSecretRuleCount> kSecretRules = {{
    // --- cloud ---
    {"SECRET-AWS-ACCESS-KEY-ID", "AWS access key ID", Family::secret, "critical",
     R"((?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA)[A-Z2-7]{16})", "A-Za-z0-9", Check::aws_access_key, 4, 0,
     kCredential,
     "An AWS access key ID (long-term AKIA or temporary ASIA), the public half of a key pair.", "",
     ""},
    {"SECRET-AWS-SECRET-KEY", "AWS secret access key", Family::secret, "critical",
     R"((?:(?i:aws)[A-Za-z0-9_ .-]{0,24}(?i:secret)|(?i:secret_?access_?key)))"
     R"([A-Za-z0-9_ .-]{0,24})" TARVEX_ASSIGNED
     R"([A-Za-z0-9/+]{40})",
     "A-Za-z0-9/+=", Check::context_value, 0, 0, kCredential,
     "A 40-character AWS secret access key assigned to a name that says so (AWS_SECRET_ACCESS_KEY, "
     "SecretAccessKey).",
     "", ""},
    {"SECRET-GCP-API-KEY", "Google API key", Family::secret, "high", R"(AIza[0-9A-Za-z_-]{35})",
     "A-Za-z0-9_-", Check::token, 4, 0, kCredential,
     "A Google Cloud or Google AI (Gemini) API key.", "", ""},
    {"SECRET-AZURE-STORAGE-KEY", "Azure storage account key", Family::secret, "critical",
     R"((?i:AccountKey)=[A-Za-z0-9+/]{86}==)", "A-Za-z0-9+/=", Check::context_value, 0, 0,
     kCredential, "An Azure storage account key, as in a storage connection string.", "", ""},
    {"SECRET-AZURE-SHARED-ACCESS-KEY", "Azure shared access key", Family::secret, "critical",
     R"((?i:SharedAccessKey)=[A-Za-z0-9+/]{42,43}=)", "A-Za-z0-9+/=", Check::context_value, 0, 0,
     kCredential, "An Azure Service Bus or Event Hubs shared access key in a connection string.",
     "", ""},
    {"SECRET-PRIVATE-KEY", "Private key", Family::secret, "critical",
     R"(-----BEGIN (?:[A-Z0-9]{1,12} ){0,2}PRIVATE KEY(?: BLOCK)?-----)", "",
     Check::pem_private_key, 0, 0, kCredential,
     "A PEM private key (PKCS#8, RSA, EC, DSA, OpenSSH, PGP), including one inside JSON such as a "
     "Google Cloud service-account key file.",
     "", ""},
    // --- source hosting and package registries ---
    {"SECRET-GITHUB-TOKEN", "GitHub token", Family::secret, "critical",
     R"(gh[pousr]_[A-Za-z0-9]{36})", "A-Za-z0-9_", Check::github_checksum, 4, 0, kCredential,
     "A GitHub personal access (classic), OAuth, user-to-server, server-to-server or refresh "
     "token, "
     "confirmed by its CRC32 checksum.",
     "", ""},
    {"SECRET-GITHUB-FINE-GRAINED-TOKEN", "GitHub fine-grained token", Family::secret, "critical",
     R"(github_pat_[A-Za-z0-9]{22}_[A-Za-z0-9]{59})", "A-Za-z0-9_", Check::token, 11, 0,
     kCredential, "A GitHub fine-grained personal access token.", "", ""},
    {"SECRET-GITLAB-TOKEN", "GitLab token", Family::secret, "critical",
     R"(gl(?:pat|dt|rt|ptt|cbt|imt|soat|ft|oas)-[A-Za-z0-9_-]{20,64})", "A-Za-z0-9_-", Check::token,
     2, '-', kCredential,
     "A GitLab personal, deploy, runner, trigger, CI job, incoming mail, feed or OAuth token.", "",
     ""},
    {"SECRET-GITLAB-RUNNER-REGISTRATION", "GitLab runner registration token", Family::secret,
     "high", R"(GR1348941[A-Za-z0-9_-]{20})", "A-Za-z0-9_-", Check::token, 9, 0, kCredential,
     "A GitLab runner registration token.", "", ""},
    {"SECRET-NPM-TOKEN", "npm access token", Family::secret, "critical", R"(npm_[A-Za-z0-9]{36})",
     "A-Za-z0-9_", Check::token, 4, 0, kCredential, "An npm registry access token.", "", ""},
    {"SECRET-PYPI-TOKEN", "PyPI API token", Family::secret, "critical",
     R"(pypi-AgE(?:IcHlwaS5vcmc|NdGVzdC5weXBpLm9yZw)[A-Za-z0-9_-]{50})", "A-Za-z0-9_-",
     Check::token, 5, 0, kCredential, "A PyPI or TestPyPI upload token.", "", "A-Za-z0-9_-"},
    // --- chat ---
    {"SECRET-SLACK-TOKEN", "Slack token", Family::secret, "high",
     R"(xox[abposr]-(?:[0-9]{8,14}-){1,3}[A-Za-z0-9]{20,64})", "A-Za-z0-9-", Check::token, 0, '-',
     kCredential, "A Slack bot, user or legacy workspace token.", "", ""},
    {"SECRET-SLACK-APP-TOKEN", "Slack app-level token", Family::secret, "high",
     R"(xapp-[0-9]-[A-Z0-9]{9,12}-[0-9]{10,14}-[a-f0-9]{64})", "A-Za-z0-9-", Check::token, 5, 0,
     kCredential, "A Slack app-level token.", "", ""},
    {"SECRET-SLACK-WEBHOOK", "Slack webhook URL", Family::secret, "high",
     R"(https://hooks\.slack\.com/(?:services|workflows|triggers))"
     R"(/T[A-Z0-9]{8,12}/[AB][A-Z0-9]{8,12}/[A-Za-z0-9]{24})",
     "A-Za-z0-9", Check::token, 23, '/', kCredential,
     "A Slack incoming-webhook or workflow URL: anyone holding it can post.", "", ""},
    {"SECRET-DISCORD-BOT-TOKEN", "Discord bot token", Family::secret, "high",
     // The first part is the bot's ID in base64: digits encode to these classes.
     R"((?:[MNO][DTjz][AEIMQUYcgk][w-z0-5]){5}[MNO][DTjz][A-Za-z0-9_-]{1,5})"
     R"(\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27})",
     "A-Za-z0-9_.-", Check::discord_bot, 0, 0, kCredential,
     "A Discord bot token, confirmed by its first part encoding the bot's numeric ID.", "",
     "A-Za-z0-9_-"},
    {"SECRET-DISCORD-WEBHOOK", "Discord webhook URL", Family::secret, "high",
     R"(https://(?:ptb\.|canary\.)?discord(?:app)?\.com/api/webhooks/)"
     R"([0-9]{17,20}/[A-Za-z0-9_-]{60,72})",
     "A-Za-z0-9_-", Check::token, 30, '/', kCredential,
     "A Discord webhook URL: anyone holding it can post.", "", ""},
    {"SECRET-TELEGRAM-BOT-TOKEN", "Telegram bot token", Family::secret, "high",
     R"([0-9]{8,10}:AA[A-Za-z0-9_-]{33})", "A-Za-z0-9_:-", Check::token, 0, ':', kCredential,
     "A Telegram Bot API token.", "", ""},
    // --- payment ---
    {"SECRET-STRIPE-KEY", "Stripe secret or restricted key", Family::secret, "critical",
     R"((?:sk|rk)_(?:live|test)_[A-Za-z0-9]{24})", "A-Za-z0-9_", Check::token, 3, '_', kCredential,
     "A Stripe secret or restricted API key, live or test mode.", "", "A-Za-z0-9"},
    {"SECRET-STRIPE-WEBHOOK-SECRET", "Stripe webhook signing secret", Family::secret, "high",
     R"(whsec_[A-Za-z0-9]{32,64})", "A-Za-z0-9_", Check::token, 6, 0, kCredential,
     "A Stripe webhook endpoint's signing secret.", "", ""},
    // --- language-model providers ---
    {"SECRET-OPENAI-KEY", "OpenAI API key", Family::secret, "critical",
     R"(sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{40})", "A-Za-z0-9_-", Check::token, 3, '-',
     kCredential, "An OpenAI project, service-account or admin API key.", "", "A-Za-z0-9_-"},
    {"SECRET-OPENAI-LEGACY-KEY", "OpenAI API key (user)", Family::secret, "critical",
     R"(sk-[A-Za-z0-9]{20}T3BlbkFJ[A-Za-z0-9]{20})", "A-Za-z0-9_-", Check::token, 3, 0, kCredential,
     "An OpenAI user API key of the original format.", "", ""},
    {"SECRET-ANTHROPIC-KEY", "Anthropic API key", Family::secret, "critical",
     R"(sk-ant-(?:api|admin|oat)[0-9]{2}-[A-Za-z0-9_-]{32})", "A-Za-z0-9_-", Check::token, 7, '-',
     kCredential, "An Anthropic API or admin key.", "", "A-Za-z0-9_-"},
    {"SECRET-HUGGINGFACE-TOKEN", "Hugging Face token", Family::secret, "high",
     R"(hf_[A-Za-z0-9]{34})", "A-Za-z0-9_", Check::token, 3, 0, kCredential,
     "A Hugging Face user access token.", "", ""},
    {"SECRET-GROQ-KEY", "Groq API key", Family::secret, "high", R"(gsk_[A-Za-z0-9]{52})",
     "A-Za-z0-9_", Check::token, 4, 0, kCredential, "A Groq API key.", "", ""},
    // --- mail and messaging services ---
    {"SECRET-SENDGRID-KEY", "SendGrid API key", Family::secret, "high",
     R"(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})", "A-Za-z0-9_.-", Check::token, 3, '.',
     kCredential, "A SendGrid API key.", "", ""},
    {"SECRET-TWILIO-API-KEY", "Twilio API key", Family::secret, "high", R"(SK[0-9a-f]{32})",
     "A-Za-z0-9_", Check::token, 2, 0, kCredential, "A Twilio API key SID.", "", ""},
    {"SECRET-MAILGUN-KEY", "Mailgun API key", Family::secret, "high",
     R"((?:(?i:mailgun)[A-Za-z0-9_ .-]{0,30})" TARVEX_ASSIGNED
     R"(key-[0-9a-f]{32}|[0-9a-f]{32}-[0-9a-f]{8}-[0-9a-f]{8}))",
     "A-Za-z0-9_-", Check::context_value, 0, 0, kCredential,
     "A Mailgun private API key (the current form, or the key- form assigned to a Mailgun name).",
     "", ""},
    // --- credentials in text ---
    {"SECRET-JWT", "JSON Web Token", Family::secret, "high",
     R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.)", "A-Za-z0-9_.-", Check::jwt, 0, 0,
     kCredential, "A JSON Web Token whose header decodes to a JSON object naming its algorithm.",
     "", "A-Za-z0-9_-"},
    {"SECRET-DATABASE-URL", "Database URL with password", Family::secret, "critical",
     R"((?i:postgres(?:ql)?|mysql|mariadb|mongodb(?:\+srv)?|rediss?|amqps?|mssql|sqlserver|)"
     R"(cockroachdb|clickhouse)://)"
     R"([^\t\n\r "'/:@<>]+:[^\t\n\r "'/@<>]+@[A-Za-z0-9])",
     "A-Za-z0-9", Check::database_url, 0, 0, kCredential,
     "A database or message-broker URL that carries a password.", "", "A-Za-z0-9.-"},
    {"SECRET-GENERIC-PASSWORD", "Assigned password or token", Family::secret, "high",
     R"((?i:passwd|password|pwd|secret|token|api[_-]?key|access[_-]?key|auth[_-]?key|)"
     R"(client[_-]?secret))" TARVEX_ASSIGNED
     R"([^\t\n\r "'`,;]{8})",
     "A-Za-z0-9:/", Check::generic_password, 0, 0, kCredential,
     "A value assigned to a password, secret, token or key name that is not a placeholder, a "
     "reference, a hash, a UUID or encoded text.",
     "", "^\t\n\r \"'`,;"},
    // --- personal data ---
    {"PII-CARD-NUMBER", "Payment card number", Family::pii, "medium",
     R"([0-9]{4}[ -]?[0-9]{4}[ -]?[0-9]{4}|[0-9]{4}[ -]?[0-9]{6}[ -]?[0-9]{4})", "A-Za-z0-9_-",
     Check::card_number, 0, 0, "PCI DSS v4.0 Req. 3.5.1; CWE-359; OWASP LLM02:2025",
     "A payment card number with a card issuer's prefix and length that passes the Luhn check.", "",
     "0-9 -"},
    {"PII-IBAN", "IBAN", Family::pii, "medium", R"([A-Z]{2}[0-9]{2}(?: ?[A-Z0-9]){11,30})",
     "A-Za-z0-9", Check::iban, 0, 0, kPersonal,
     "An international bank account number with its country's length and a valid mod-97 check.", "",
     ""},
    {"PII-US-SSN", "US social security number", Family::pii, "medium",
     R"([0-9]{3}-[0-9]{2}-[0-9]{4}|[0-9]{3} [0-9]{2} [0-9]{4})", "A-Za-z0-9_-", Check::us_ssn, 0, 0,
     "CWE-359; NIST SP 800-122; OWASP LLM02:2025",
     "A US social security number that the issuing rules allow (area, group and serial).", "", ""},
    {"PII-EMAIL", "E-mail address", Family::pii, "low", R"([A-Za-z0-9._%+-]@[A-Za-z0-9-])",
     "A-Za-z0-9_%+-", Check::email, 0, 0, kPersonal,
     "An e-mail address outside the domains reserved for documentation.", "A-Za-z0-9._%+-",
     "A-Za-z0-9.-"},
}};

#undef TARVEX_ASSIGNED

}  // namespace tarvex::secrets
