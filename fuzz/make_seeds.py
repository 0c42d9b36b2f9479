#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: small inputs that
each show one shape the server can send. Run it again after changing a
format; the fuzzers add their own finds next to these."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# reply_reader: size selector byte, 4 split-pattern bytes, then the stream.
def reply(name, stream, size_byte=0, pattern=b"\x12\x34\x56\x78"):
    write("reply_reader", name, bytes([size_byte]) + pattern + stream)


reply("login", b"220 ready\r\n331 password please\r\n230 logged in\r\n")
reply("multiline", b"230-Welcome\r\n230-second line\r\n230 done\r\n227 Entering Passive Mode (127,0,0,1,4,1)\r\n")
reply("exchange", b"227 Entering Passive Mode (10,0,0,5,4,1)\r\n150 sending\r\n226 done\r\n")
reply("free_text_inner_lines", b"230-Welcome\r\n Please behave\r\nno number here\r\n231 other code\r\n230 ok\r\n")
reply("open_reply_at_the_end", b"331-first\r\nno number here\r\n")
reply("no_code_then_hyphens", b" 12-x\r\nfoo-bar\r\ndone\r\n")
reply("short_lines", b"1\n12-\n123\r\n-\n\n")
reply("inner_line_ends", b"230-a\r\n230 b\r\n230-c\r\n230 d\r\n")
reply("long_line", b"220 " + b"x" * 1100 + b"\r\n331 ok\r\n")
reply("small_buffer", b"220 long enough line\r\n331 ok\r\n", size_byte=0x85)
reply("one_byte_buffer", b"220 x\r\n331\r\n", size_byte=0x80)
reply("lf_only_and_nul", b"220 ok\n331 a\x00b\n230 c\r\n")
reply("cut_mid_line", b"220 ready\r\n331 pass", pattern=b"\x00\x00\x00\x01")
reply("signs_and_spaces", b"  +227 x\r\n-5 y\r\n\t42-z\r\n42 end\r\n")
reply("endless_continuation", b"".join(b"230-line %d\r\n" % i for i in range(200)))

# passive_reply: one line.
def passive(name, line):
    write("passive_reply", name, line)


passive("canonical", b"227 Entering Passive Mode (127,0,0,1,4,1)\r\n")
passive("other_address", b"227 Entering Passive Mode (10,0,0,5,4,1)\r\n")
passive("rfc1123_wording", b"227 =127,0,0,1,200,9\r\n")
passive("no_parens", b"227 Entering Passive Mode 127,0,0,1,0,21\r\n")
passive("too_large", b"227 Entering Passive Mode (127,0,0,1,256,1)\r\n")
passive("too_large_first", b"227 Entering Passive Mode (300,1,2,3,4,5,6)\r\n")
passive("blanks_after_commas", b"227 Entering Passive Mode (127, 0, 0, 1, 4, 1)\r\n")
passive("five_numbers", b"227 Entering Passive Mode (127,0,0,1,4)\r\n")
passive("negative", b"227 Entering Passive Mode (127,0,0,1,-4,1)\r\n")
passive("huge_number", b"227 Entering Passive Mode (127,0,0,1,99999999999999999999,1)\r\n")
passive("continuation", b"227-more\r\n")
passive("code_with_sign", b"  -12 text\r\n")
passive("no_code", b"hello\r\n")
passive("port_max", b"227 Entering Passive Mode (0,0,0,0,255,255)\r\n")

# query_response: maxCount selector byte, then the data connection's bytes.
QK_PRIMARY = 0x0502


def header(total, count, key, start=0):
    raw = bytearray(struct.pack("<IIIBB2siiiiIi", 0xFFFFFFFF, QK_PRIMARY << 16, 0xFFFFFFFF,
                                0x20, 0, b"\0\0", 0, 596, total, start, count, 0))
    scrambled = bytearray(b ^ key for b in raw)
    scrambled[13] = key
    return bytes(scrambled)


def field(text, width):
    return text[:width].ljust(width, b"\0")


def wire_record(key, name=b"alpha", id24=b"id-1", address=b"127.0.0.1", words=(1, 2, 3),
                value=4, text16b=b"", full=False):
    if full:
        body = b"N" * 68 + b"T" * 16 + bytes(range(128)) + b"W" * 256 + b"k" * 32 + b"i" * 24 + b"A" * 24
    else:
        body = (field(name, 68) + field(b"text16a", 16) + bytes(128) + field(b"text256", 256) +
                field(b"key32", 32) + field(id24, 24) + field(address, 24))
    body += struct.pack("<IIIi", *words, value) + field(text16b, 16)
    assert len(body) == 580
    return bytes(b ^ key for b in body)


SEL_ONE, SEL_TWENTY = b"\x10", b"\x80"
write("query_response", "empty", SEL_TWENTY + header(0, 0, 0x2A))
write("query_response", "one_record", SEL_ONE + header(1, 1, 0x11) + wire_record(0x11))
write("query_response", "key_zero", SEL_ONE + header(1, 1, 0) + wire_record(0, full=True))
write("query_response", "cut_after_two", SEL_TWENTY + header(3, 3, 0x7F) +
      wire_record(0x7F) + wire_record(0x7F, name=b"beta") + wire_record(0x7F)[:100])
write("query_response", "more_than_asked", SEL_ONE + header(3, 3, 0x05) +
      b"".join(wire_record(0x05, name=b"r%d" % i) for i in range(3)))
write("query_response", "count_top_bit", SEL_TWENTY + header(2, 0x80000002, 0xC3) +
      wire_record(0xC3) + wire_record(0xC3))
write("query_response", "large_words", SEL_ONE + header(1, 1, 0x99) +
      wire_record(0x99, words=(0x12345, 0xFFFF8001, 0), value=-1, text16b=b"sixteen bytes!!!"))
write("query_response", "header_cut", SEL_ONE + header(1, 1, 0x01)[:25])

# group_entry: the raw bytes of a received DirRecord (608 bytes in memory).
def dir_record(name=b"", text16a=b"", text256=b"", key32=b"", id24=b"", address=b"", rest=b""):
    data = (field(name, 68) + field(text16a, 16) + bytes(128) + field(text256, 256) +
            field(key32, 32) + field(id24, 24) + field(address, 24))
    return (data + rest).ljust(608, b"\0")


write("group_entry", "typical", dir_record(b"group one", b"sub", b"long text", b"key",
                                           b"ab-12cd", b"127.0.0.1"))
write("group_entry", "full_width", b"N" * 68 + b"t" * 16 + b"\xff" * 128 + b"x" * 256 + b"k" * 32 +
      b"lower-case-id-24-bytes!!" + b"A" * 24 + b"\x01" * 60)
write("group_entry", "address_tail", dir_record(b"n", address=b"1.2.3.4\0junk-after-nul"))
write("group_entry", "empty", bytes(608))
write("group_entry", "high_bytes", bytes([0xE1, 0x7A, 0x61, 0x00] * 152))
write("group_entry", "short_input", b"abc")

# query_exchange: maxCount selector byte, control length (2 bytes, little
# endian), the replies after the 227, then the data connection's bytes.
def exchange(name, selector, control, data):
    write("query_exchange", name, bytes([selector]) + struct.pack("<H", len(control)) + control + data)


OK_REPLIES = b"150 sending\r\n226 done\r\n"
exchange("one_record", 0x10, OK_REPLIES, header(1, 1, 0x11) + wire_record(0x11))
exchange("empty", 0x80, OK_REPLIES, header(0, 0, 0x2A))
exchange("page_of_three", 0x80, b"150-a\r\n150 b\r\n226 done\r\n",
         header(3, 3, 0x07) + b"".join(wire_record(0x07, name=b"p%d" % i) for i in range(3)))
exchange("more_than_asked", 0x10, OK_REPLIES, header(3, 3, 0x05) +
         b"".join(wire_record(0x05, name=b"r%d" % i) for i in range(3)))
exchange("refused", 0x10, b"550 no such entry\r\n", header(1, 1, 0x11) + wire_record(0x11))
exchange("preliminary_125", 0x10, b"125 already open\r\n226 done\r\n", header(0, 0, 1))
exchange("cut_record", 0x80, OK_REPLIES, header(2, 2, 0x33) + wire_record(0x33) + wire_record(0x33)[:300])
exchange("no_closing_reply", 0x10, b"150 sending\r\n", header(1, 1, 0x44) + wire_record(0x44))
exchange("closing_426", 0x10, b"150 sending\r\n426 aborted\r\n", header(1, 1, 0) + wire_record(0))
exchange("count_top_bit", 0x80, OK_REPLIES, header(2, 0x80000002, 0xC3) + wire_record(0xC3))

# http_request_head: the byte that picks where the head is also read cut
# short, then the bytes a client sends to the metrics endpoint.
def head(name, cut, data):
    write("http_request_head", name, bytes([cut]) + data)


head("scrape", 0x80, b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9121\r\nUser-Agent: scraper\r\n"
     b"Accept: text/plain\r\n\r\n")
head("http_1_0_no_fields", 0x40, b"GET /metrics HTTP/1.0\r\n\r\n")
head("query_string", 0xC0, b"GET /metrics?name[]=x HTTP/1.1\r\n\r\n")
head("post_with_body", 0x80, b"POST /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody")
head("bare_lf", 0x80, b"GET /metrics HTTP/1.1\nHost: a\n\n")
head("stray_cr", 0x20, b"GET /metrics HTTP/1.1\r\nHost: a\rb\r\n\r\n")
head("folded_field", 0x80, b"GET / HTTP/1.1\r\nX-A: 1\r\n  folded\r\n\r\n")
head("space_before_colon", 0x80, b"GET / HTTP/1.1\r\nHost : a\r\n\r\n")
head("too_many_fields", 0x10, b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: 1\r\n" % i for i in range(40)) + b"\r\n")
head("endless_field", 0x08, b"GET / HTTP/1.1\r\nX-Long: " + b"a" * 5000)
head("high_bytes", 0x80, b"GET /\xc3\xa9 HTTP/1.1\r\nX: \x85\r\n\r\n")
head("two_spaces", 0x80, b"GET  /metrics HTTP/1.1\r\n\r\n")
head("absolute_target", 0x80, b"GET http://a/metrics HTTP/1.1\r\n\r\n")
