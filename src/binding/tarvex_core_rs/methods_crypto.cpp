// The signature methods: HMAC-SHA256 chain-hash signatures and the Ed25519
// identity. Each converts its str arguments to UTF-8 views, calls
// signatures/signatures.hpp and hands back a str, None, a bool or the key-pair dict.
// Content never raises here: the core answers nullopt or false for it.
#include "binding/shared/convert.hpp"
#include "binding/tarvex_core_rs/engine_object.hpp"
#include "signatures/signatures.hpp"

namespace tarvex::py {

namespace crypto = signatures;

namespace {
// These are namespace-scope keys of the dict that generate_keypair returns. Each is made once for
// the process rather than on every call.
InternedKey k_private_key_pem{"private_key_pem"};
InternedKey k_public_key_pem{"public_key_pem"};
InternedKey k_fingerprint{"fingerprint"};

// A nullopt from a signing call becomes None rather than an exception, so Python callers test the
// result against None. The PyRef returned for None holds its own reference, taken by
// PyRef::borrow.
PyRef new_optional_str(const std::optional<std::string>& text) {
  return text ? new_str(*text) : PyRef::borrow(Py_None);
}
}  // namespace

// This method takes no arguments and ignores the engine record, so each call makes a fresh pair.
// The three values are the pair's two key fields and its fingerprint, each returned as a str.
PyObject* method_generate_keypair(PyObject* self, PyObject*) {
  return engine_method_noargs(self, [](const EngineRecord&) {
    const crypto::Ed25519KeyPair pair = crypto::generate_ed25519_keypair();
    return DictBuilder()
        .add(k_private_key_pem, new_str(pair.private_key_hex))
        .add(k_public_key_pem, new_str(pair.public_key_hex))
        .add(k_fingerprint, new_str(pair.fingerprint))
        .finish();
  });
}

PyObject* method_sign_ed25519(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  // kParams fixes both the positional order and the keyword names. arg_strs converts argv in this
  // order, so the structured binding below must list the names the same way.
  static constexpr const char* kParams[] = {"chain_hash", "private_key_hex"};
  return engine_method("TarvexEngine.sign_ed25519()", kParams, self, args, nargs, kwnames,
                       [](const EngineRecord&, PyObject** argv) -> PyRef {
                         const auto args = arg_strs(argv, kParams);
                         // If arg_strs cannot convert every argument, the call ends with a null
                         // PyRef before any signing is attempted.
                         if (!args) return PyRef();
                         const auto [chain_hash, private_key_hex] = *args;
                         // A chain hash or private key that the core cannot sign with gives None,
                         // not an exception.
                         return new_optional_str(
                             crypto::sign_dac_block_ed25519(chain_hash, private_key_hex));
                       });
}

PyObject* method_verify_ed25519(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static constexpr const char* kParams[] = {"chain_hash", "signature_hex", "public_key_hex"};
  return engine_method("TarvexEngine.verify_ed25519()", kParams, self, args, nargs, kwnames,
                       [](const EngineRecord&, PyObject** argv) -> PyRef {
                         const auto args = arg_strs(argv, kParams);
                         if (!args) return PyRef();
                         const auto [chain_hash, signature_hex, public_key_hex] = *args;
                         // The result is only ever True or False: a malformed signature or key
                         // reads as False rather than raising.
                         return new_bool(crypto::verify_dac_block_ed25519(
                             chain_hash, signature_hex, public_key_hex));
                       });
}

PyObject* method_sign_chain_hash(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  // In this keyed-hash pair, the same secret_key string both signs here and verifies in
  // verify_chain_hash, unlike the two Ed25519 methods above.
  static constexpr const char* kParams[] = {"chain_hash", "secret_key"};
  return engine_method("TarvexEngine.sign_chain_hash()", kParams, self, args, nargs, kwnames,
                       [](const EngineRecord&, PyObject** argv) -> PyRef {
                         const auto args = arg_strs(argv, kParams);
                         if (!args) return PyRef();
                         const auto [chain_hash, secret_key] = *args;
                         // A nullopt from sign_dac_chain_hash becomes None, as in sign_ed25519.
                         return new_optional_str(crypto::sign_dac_chain_hash(chain_hash, secret_key));
                       });
}

PyObject* method_verify_chain_hash(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static constexpr const char* kParams[] = {"chain_hash", "signature", "secret_key"};
  return engine_method("TarvexEngine.verify_chain_hash()", kParams, self, args, nargs, kwnames,
                       [](const EngineRecord&, PyObject** argv) -> PyRef {
                         const auto args = arg_strs(argv, kParams);
                         if (!args) return PyRef();
                         const auto [chain_hash, signature, secret_key] = *args;
                         // Argument order matters: signature comes before secret_key, matching
                         // kParams and the binding above.
                         return new_bool(crypto::verify_dac_chain_hash(chain_hash, signature, secret_key));
                       });
}

}  // namespace tarvex::py
