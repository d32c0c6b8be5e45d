#ifndef TESTS_AUTHHOOKS_H
#define TESTS_AUTHHOOKS_H

#include <QByteArray>

// Fixed values for the authenticator's client nonce, NTLM client challenge and NTLM clock, so
// that published test vectors can be checked. Only the programs that compile authhooks.cpp in
// place of the library's own source of these values have them. Until a value is set, and after
// useRealSources, the real source serves.
namespace AuthHooks {

void setCnonce(const QByteArray &p_qbaCnonce);
void setClientChallenge(const QByteArray &p_qbaChallenge);
void setNtlmTime(quint64 p_iTime);
void useRealSources();

} // namespace AuthHooks

#endif
