#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: small inputs that
each show one shape the server can send. Run it again after changing a
format; the fuzzers add their own finds next to these."""
import base64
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

# The reference server's inputs.
QK_SECONDARY = 0x0201
QF_NAME, QF_KEY32, QF_ID24, QF_EXTRA16, QF_TEXT16B = 0x01, 0x10, 0x20, 0x80, 0x100


def request_image(kind=QK_PRIMARY, name=b"", key32=b"", id24=b"", extra16=b"", text16b=b"",
                  start=0, count=20, key=0x2B, flags=None, body_length=596):
    """The scrambled 636-byte request image a client sends as base64."""
    body = bytearray(596)
    given = 0
    for text, offset, width, flag in ((name, 0, 68, QF_NAME), (key32, 468, 32, QF_KEY32),
                                      (id24, 500, 24, QF_ID24), (extra16, 580, 16, QF_EXTRA16),
                                      (text16b, 564, 16, QF_TEXT16B)):
        if text:
            body[offset:offset + width] = field(text, width)
            given |= flag
    raw = bytearray(struct.pack("<IIIBB2siiiiIi", 0xFFFFFFFF, kind << 16, 0xFFFFFFFF, 0x20, 0,
                                b"\0\0", given if flags is None else flags, body_length, 0, start,
                                count & 0xFFFFFFFF, 0))
    image = bytearray(b ^ key for b in raw + body)
    image[13] = key
    return bytes(image)


def retr_text(image):
    return base64.b64encode(image)


# retr_argument: mode byte (bit 0: the rest is an image to encode, bit 1: the
# directory fails), the response key, then the argument or the image.
def retr(name, rest, mode=0, key=0x5A):
    write("retr_argument", name, bytes([mode, key]) + rest)


retr("by_name", retr_text(request_image(name=b"lab")))
retr("by_id_any_case", retr_text(request_image(id24=b"GW-01")))
retr("secondary_kind", retr_text(request_image(kind=QK_SECONDARY, name=b"lab")))
retr("whole_kind_paged", retr_text(request_image(start=20, count=20)))
retr("count_above_limit", retr_text(request_image(count=0x7FFFFFFF)))
retr("count_top_bit", retr_text(request_image(count=0x80000000)))
retr("start_past_end", retr_text(request_image(start=100000)))
retr("negative_start", retr_text(request_image(start=-1)))
retr("unknown_kind", retr_text(request_image(kind=0x0101)))
retr("flags_without_text", retr_text(request_image(flags=0x1FF)))
retr("bad_body_length", retr_text(request_image(body_length=595)))
retr("full_width_fields", retr_text(request_image(name=b"N" * 68, key32=b"K" * 32, id24=b"I" * 24,
                                                  extra16=b"E" * 16, text16b=b"T" * 16)))
retr("short_argument", b"QUJD")
retr("not_base64", b"*" * 848)
retr("padding_inside", retr_text(request_image())[:400] + b"=" + retr_text(request_image())[401:])
retr("empty", b"")
retr("directory_fails", retr_text(request_image(name=b"lab")), mode=0x02)
retr("image_key_zero", request_image(name=b"lab", key=0), mode=0x01)
retr("image_cut", request_image()[:300], mode=0x01)
retr("image_directory_fails", request_image(), mode=0x03)

# command_lines: mode byte (bits 0-4: chunk size, 0 all at once; bit 5:
# passive listeners fail; bit 6: the directory fails), the response key,
# then the bytes of the control connection.
def commands(name, stream, mode=0, key=0x77):
    write("command_lines", name, bytes([mode, key]) + stream)


LOGIN = b"USER aa\r\nPASS zq\r\n"
QUERY = b"RETR " + retr_text(request_image(name=b"lab")) + b"\r\n"
commands("ordinary_session", b"SYST\r\nFEAT\r\n" + LOGIN + b"TYPE I\r\nPWD\r\nPASV\r\n" + QUERY +
         b"QUIT\r\n")
commands("pipelined_in_small_chunks", LOGIN + b"PASV\r\n" + QUERY + b"PASV\r\n" + QUERY, mode=0x07)
commands("one_byte_chunks", LOGIN + b"NOOP\r\nPASV\r\n" + QUERY, mode=0x01)
commands("lower_case_lf_only", b"user aa\npass zq\ntype a\npasv\n" + QUERY[:-2] + b"\n")
commands("before_login", b"PASV\r\nRETR x\r\nPWD\r\nPASS zq\r\nLIST\r\n\r\n")
commands("refused_logins", b"USER aa\r\nPASS no\r\nUSER x\r\nPASS zq\r\nUSER aa\r\nPASS\r\n" + LOGIN)
commands("retr_without_pasv", LOGIN + QUERY + b"RETR\r\nRETR \r\n")
commands("passive_fails", LOGIN + b"PASV\r\n" + QUERY, mode=0x20)
commands("directory_fails", LOGIN + b"PASV\r\n" + QUERY + b"PASV\r\n" + QUERY, mode=0x40)
commands("bad_request", LOGIN + b"PASV\r\nRETR abc\r\nRETR " + b"A" * 848 + b"\r\n")
commands("overlong_line", LOGIN + b"NOOP " + b"x" * 3000 + b"\r\nNOOP\r\n", mode=0x1F)
commands("types", LOGIN + b"TYPE A N\r\nTYPE L 8\r\nTYPE E\r\nTYPE\r\nTYPE i\r\n")
commands("nul_and_high_bytes", b"US\x00ER aa\r\n\xff\xfe\r\nUSER \xe9t\xe9\r\nPASS \x00\r\n")
commands("cr_inside_line", b"USER a\ra\r\nPASS zq\r\r\n")
commands("no_final_line_end", LOGIN + b"PASV")

# csv_rows: the text of a records file.
def csv(name, text):
    write("csv_rows", name, text)


csv("header_and_rows", b"kind,name,id24,key32,address\r\nprimary,office,gw-01,alpha,127.0.0.1\r\n"
                       b"secondary,backup,vault-2,beta,10.0.0.1\r\n")
csv("every_column", b"kind,name,text16a,data128,text256,key32,id24,address,extra16,word1,word2,"
                    b"word3,value32,text16b,tail16\n0x0502,n,t,00ff10,long text,k,i,1.2.3.4,e,1,2,"
                    b"65535,-2147483648,b,0102\n")
csv("quoted_fields", b"kind,name,text256\nprimary,\"a, b\",\"say \"\"hi\"\"\nsecond line\"\n")
csv("blanks_around", b"\xef\xbb\xbf kind , name \n\n  \t\nprimary ,  \" spaced \"  \n")
csv("stray_quote", b"kind,name\nprimary,ab\"c\n")
csv("unclosed_quote", b"kind,name\nprimary,\"open\n")
csv("text_after_quote", b"kind,name\nprimary,\"a\"b\n")
csv("wrong_field_count", b"kind,name\nprimary\nprimary,a,b\n")
csv("unknown_and_twice", b"kind,Name,NAME,colour\n")
csv("no_kind_column", b"name\nalpha\n")
csv("bad_values", b"kind,word1,value32,data128,name\ntertiary,65536,2147483648,0g," + b"n" * 68 + b"\n")
csv("full_width", b"kind,name,key32,id24,text256\nprimary," + b"n" * 67 + b"," + b"k" * 31 + b"," +
    b"i" * 23 + b"," + b"t" * 256 + b"\n")
csv("many_problems", b"kind,name\n" + b"x,y\n" * 60)
csv("cr_only_lines", b"kind,name\rprimary,a\rsecondary,b")
csv("empty", b"")
