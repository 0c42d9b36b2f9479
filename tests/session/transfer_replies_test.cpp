// Which replies belong to a transfer: tables of codes.
#include <gtest/gtest.h>

#include "session/transfer_replies.h"

namespace tov {
namespace {

TEST(TransferReplies, PreliminaryRepliesOweAnother) {
    for (int code : {100, 110, 125, 150, 199}) EXPECT_TRUE(IsPreliminaryReply(code)) << code;
    for (int code : {0, -150, 99, 200, 226, 227, 1500})
        EXPECT_FALSE(IsPreliminaryReply(code)) << code;
}

TEST(TransferReplies, ClosingRepliesNeverAnswerPasv) {
    for (int code : {226, 250, 425, 426, 450, 451, 550, 551, 552}) {
        EXPECT_TRUE(IsTransferClosingReply(code)) << code;
    }
    // Every answer PASV can have, and codes that are no reply at all.
    for (int code : {227, 421, 500, 501, 502, 530, 0, 150, 200, 220, 229, 331, 553, -426}) {
        EXPECT_FALSE(IsTransferClosingReply(code)) << code;
    }
}

}  // namespace
}  // namespace tov
