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
inline constexpr char kFeatures[] = "211-Features:\r\n PASV\r\n211 End\r\n";
inline constexpr char kDirectory[] = "257 \"/\" is the current directory\r\n";
inline constexpr char kPasswordRequired[] = "331 Password required\r\n";
inline constexpr char kLoggedIn[] = "230 Logged in\r\n";
inline constexpr char kPassiveMode[] = "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n";
inline constexpr char kSending[] = "150 Sending %u of %d records\r\n";
inline constexpr char kTransferComplete[] = "226 Transfer complete\r\n";

// Refusals of a command.
inline constexpr char kLineTooLong[] = "500 Command line too long\r\n";
inline constexpr char kEmptyCommand[] = "500 Empty command\r\n";
inline constexpr char kRetrNeedsArgument[] = "501 RETR needs an argument\r\n";
inline constexpr char kBadRequest[] = "501 Not a valid query request\r\n";
inline constexpr char kNotImplemented[] = "502 Command not implemented\r\n";
inline constexpr char kSendUserFirst[] = "503 Send USER first\r\n";
inline constexpr char kTypeNotSupported[] = "504 Type not supported\r\n";
inline constexpr char kLogInFirst[] = "530 Log in with USER and PASS first\r\n";
inline constexpr char kLoginIncorrect[] = "530 Login incorrect\r\n";
inline constexpr char kDirectoryUnavailable[] = "451 Directory unavailable\r\n";

// The data connection.
inline constexpr char kUsePasvFirst[] = "425 Use PASV first\r\n";
inline constexpr char kCannotOpenPassive[] = "425 Cannot open passive connection\r\n";
inline constexpr char kNoDataConnection[] = "425 No data connection\r\n";
inline constexpr char kTransferAborted[] = "426 Transfer aborted\r\n";

// Closing the control connection.
inline constexpr char kTooManyFailedLogins[] = "421 Too many failed logins\r\n";
inline constexpr char kLoginTimeExceeded[] = "421 Login time exceeded, closing\r\n";
inline constexpr char kIdleTooLong[] = "421 Idle too long, closing\r\n";
inline constexpr char kShuttingDown[] = "421 Server shutting down\r\n";
inline constexpr char kServerFull[] = "421 Too many connections, try again later\r\n";
inline constexpr char kAddressFull[] = "421 Too many connections from your address\r\n";
inline constexpr char kMadeWay[] = "421 Not logged in, closing to make room\r\n";
inline constexpr char kServerBusy[] = "421 Server busy, try again later\r\n";

}  // namespace tov::server::replies
