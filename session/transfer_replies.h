// Which replies belong to a transfer. A RETR answered with a preliminary
// reply (1yz) owes one more reply, the closing reply, even when the client
// gives the transfer up: a server that saw its data connection cut still
// sends 426 or 226, before or after the client's next command. Pure, so the
// rules are tested by tables.
#pragma once

namespace tov {

// 100..199: the command goes on, and another reply to it follows.
bool IsPreliminaryReply(int code);

// A code that ends a transfer and that PASV never yields, so that a reply
// read while a closing reply is owed can be told apart from PASV's answer.
bool IsTransferClosingReply(int code);

}  // namespace tov
