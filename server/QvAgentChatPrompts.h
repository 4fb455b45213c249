#pragma once
// The texts the chat hands to bots: the transcript of channel messages and the quoting it uses.

#include <string>
#include <vector>

struct QvChatMessage;

// The messages (ascending seq) as segments of at most an hour's gaps; the bot's own replies
// become markers between what came before and after them. Empty for no messages.
std::string formatChatHistory(const std::vector<QvChatMessage>& messages, const std::string& botKey);
// The text as a JSON string literal; bytes from 0x20 up, UTF-8 included, pass unchanged.
std::string jsonQuoteUtf8(const std::string& text);
