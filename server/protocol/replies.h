// Every reply line the server sends, in one table: those of the dialogue
// (ftp_server_session.cpp) and those the socket side sends on its own when
// it refuses, drops or gives up on a connection (net/). The replies that
// carry a value have their prefix here and are completed where they are
// sent.
#pragma once

namespace tov::server::replies {

// The dialogue.
inline constexpr char kGreeting[] = "220 tovdird directory server ready\r\n";
inline constexpr char kGoodbye[] = "221 Goodbye\r\n";
inline constexpr char kOk[] = "200 OK\r\n";
inline constexpr char kTypeSet[] = "200 Type set to ";  // then the type and "\r\n"
inline constexpr char kSystem[] = "215 UNIX Type: L8\r\n";
// A multi-line FTP reply opens with the code and a hyphen and ends with the same code and a space;
// a change has to keep both.
inline constexpr char kFeatures[] = "211-Features:\r\n PASV\r\n211 End\r\n";
// Sent instead of kFeatures when TLS is offered, in step with the verbs that Handle then answers.
inline constexpr char kFeaturesWithTls[] =
    "211-Features:\r\n AUTH TLS\r\n PBSZ\r\n PROT\r\n PASV\r\n211 End\r\n";
// A constant, since Handle has no command that changes the directory.
inline constexpr char kDirectory[] = "257 \"/\" is the current directory\r\n";
// Sent for a wrong name as well, so the name is not confirmed before PASS.
inline constexpr char kPasswordRequired[] = "331 Password required\r\n";
inline constexpr char kLoggedIn[] = "230 Logged in\r\n";
// Takes the four address bytes and then the port's high and low byte: port 2121 is sent as 8,73,
// since 8 * 256 + 73 = 2121.
inline constexpr char kPassiveMode[] = "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n";
// Filled by Answered: %u is the uint32_t count of this response, %d the int32_t total, so format
// and types have to change together.
inline constexpr char kSending[] = "150 Sending %u of %d records\r\n";
inline constexpr char kTransferComplete[] = "226 Transfer complete\r\n";

// TLS (RFC 4217).
inline constexpr char kTlsAccepted[] = "234 Proceed with TLS negotiation\r\n";
inline constexpr char kBufferSizeSet[] = "200 PBSZ=0\r\n";
inline constexpr char kProtectionPrivate[] = "200 Protection level set to Private\r\n";
inline constexpr char kTlsFirst[] = "503 Send AUTH TLS first\r\n";
inline constexpr char kTlsAfterLogin[] = "503 AUTH TLS must come before the login\r\n";
inline constexpr char kTlsInForce[] = "503 TLS is already in force\r\n";
inline constexpr char kBufferSizeFirst[] = "503 Send PBSZ first\r\n";
inline constexpr char kOnlyAuthTls[] = "504 Only AUTH TLS is supported\r\n";
inline constexpr char kProtectionUnknown[] = "504 Protection level not known\r\n";
// Answers PROT S and E, known levels that are not offered; letters other than these, P and C get
// kProtectionUnknown.
inline constexpr char kProtectionUnsupported[] = "536 Only PROT P is supported\r\n";
// For PROT C, while kProtectDataFirst is for a PASV sent before PROT P.
inline constexpr char kClearDataRefused[] = "534 Data connections must be protected: PROT P\r\n";
inline constexpr char kProtectDataFirst[] =
    "521 Data connections must be protected: send PROT P first\r\n";
// Answers USER; a PASS sent after it gets kSendUserFirst.
inline constexpr char kLoginNeedsTls[] = "530 Log in over TLS: send AUTH TLS first\r\n";

// Refusals of a command.
inline constexpr char kLineTooLong[] = "500 Command line too long\r\n";
inline constexpr char kEmptyCommand[] = "500 Empty command\r\n";
inline constexpr char kRetrNeedsArgument[] = "501 RETR needs an argument\r\n";
// The reason goes to the log line alone, not to the client.
inline constexpr char kBadRequest[] = "501 Not a valid query request\r\n";
inline constexpr char kNotImplemented[] = "502 Command not implemented\r\n";
inline constexpr char kSendUserFirst[] = "503 Send USER first\r\n";
inline constexpr char kTypeNotSupported[] = "504 Type not supported\r\n";
inline constexpr char kLogInFirst[] = "530 Log in with USER and PASS first\r\n";
// Does not say whether the name or the password was wrong.
inline constexpr char kLoginIncorrect[] = "530 Login incorrect\r\n";
// Code 451 marks a fault on the server's side, so a client may repeat the same request; 501 tells
// it the request itself is wrong.
inline constexpr char kDirectoryUnavailable[] = "451 Directory unavailable\r\n";

// The data connection.
inline constexpr char kUsePasvFirst[] = "425 Use PASV first\r\n";
inline constexpr char kCannotOpenPassive[] = "425 Cannot open passive connection\r\n";
inline constexpr char kNoDataConnection[] = "425 No data connection\r\n";
inline constexpr char kTransferAborted[] = "426 Transfer aborted\r\n";
inline constexpr char kDataTlsFailed[] = "425 TLS handshake on the data connection failed\r\n";
inline constexpr char kDataTlsNotResumed[] =
    "425 The data connection must resume the control connection's TLS session\r\n";

// Closing the control connection.
inline constexpr char kTooManyFailedLogins[] = "421 Too many failed logins\r\n";
// Code 421 tells an FTP client that the control connection is closing, so it need not wait for
// another reply.
inline constexpr char kLoginTimeExceeded[] = "421 Login time exceeded, closing\r\n";
inline constexpr char kIdleTooLong[] = "421 Idle too long, closing\r\n";
inline constexpr char kShuttingDown[] = "421 Server shutting down\r\n";
inline constexpr char kServerFull[] = "421 Too many connections, try again later\r\n";
inline constexpr char kAddressFull[] = "421 Too many connections from your address\r\n";
inline constexpr char kMadeWay[] = "421 Not logged in, closing to make room\r\n";
inline constexpr char kServerBusy[] = "421 Server busy, try again later\r\n";

}  // namespace tov::server::replies
