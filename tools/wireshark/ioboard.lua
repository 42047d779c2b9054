-- Wireshark dissector for the link between the router and its I/O board (UDP).
--
-- Four packet layouts, told apart by their size and their framing bytes (head 0x55, sequence,
-- head2 0xAA, ..., checksum, tail 0xCC):
--   OutPacket   24 bytes  router to board ("net", "nut")
--   OutPacket2 152 bytes  router to board ("nif"), with 64 analog outputs
--   InPacket    70 bytes  board to router ("net", "nut")
--   InPacket2  166 bytes  board to router ("nif"), with 64 analog inputs
-- A datagram may carry several packets of one layout back to back. The checksum is the sum modulo
-- 256 of every byte but the head, the checksum and the tail. 16-bit fields are little-endian.
--
-- Field names follow the process image: ioboard.di.005 is IORSH_DI_005, ioboard.ao.02 is
-- IORSH_AO_02, ioboard.count.0 is IORSH_Count_0.
--
-- Load it with `wireshark -X lua_script:ioboard.lua` or copy it into the personal Lua plugins
-- folder (Help > About Wireshark > Folders). Datagrams on the board's UDP port (preference, 2000)
-- are decoded whatever they hold; on other ports a heuristic takes datagrams with the framing bytes.

local proto = Proto("ioboard", "I/O board link")

local HEAD, HEAD2, TAIL = 0x55, 0xAA, 0xCC

local LAYOUTS = {
    { name = "OutPacket", size = 24, to_board = true, analogs = 0 },
    { name = "OutPacket2", size = 152, to_board = true, analogs = 64 },
    { name = "InPacket", size = 70, to_board = false, analogs = 16 },
    { name = "InPacket2", size = 166, to_board = false, analogs = 64 },
}

local checksum_status = { [0] = "Bad", [1] = "Good" }

local f = {
    layout = ProtoField.string("ioboard.layout", "Layout"),
    direction = ProtoField.string("ioboard.direction", "Direction"),
    packets = ProtoField.uint16("ioboard.packets", "Packets in datagram"),
    head = ProtoField.uint8("ioboard.head", "Head", base.HEX),
    sequence = ProtoField.uint8("ioboard.sequence", "Sequence", base.DEC),
    head2 = ProtoField.uint8("ioboard.head2", "Head 2", base.HEX),
    errors = ProtoField.uint8("ioboard.errors", "Board error count", base.DEC),
    relay = ProtoField.uint8("ioboard.relay", "Relay", base.HEX),
    counters_offset = ProtoField.uint8("ioboard.counters_offset", "Counters offset", base.DEC),
    counters_reset = ProtoField.uint8("ioboard.counters_reset", "Counter reset", base.HEX),
    digital = ProtoField.bytes("ioboard.digital", "Digital"),
    checksum = ProtoField.uint8("ioboard.checksum", "Checksum", base.HEX),
    checksum_status = ProtoField.uint8("ioboard.checksum.status", "Checksum status", base.DEC, checksum_status),
    checksum_computed = ProtoField.uint8("ioboard.checksum.computed", "Computed checksum", base.HEX),
    expected_sequence = ProtoField.uint8("ioboard.sequence.expected", "Expected sequence", base.DEC),
    tail = ProtoField.uint8("ioboard.tail", "Tail", base.HEX),
    rest = ProtoField.bytes("ioboard.rest", "Incomplete packet"),
    count = {},
    di = {},
    ["do"] = {},
    ai = {},
    ao = {},
}
local fields = {}
local function keep(field) fields[#fields + 1] = field; return field end
for _, k in ipairs({ "layout", "direction", "packets", "head", "sequence", "head2", "errors", "relay",
    "counters_offset", "counters_reset", "digital", "checksum", "checksum_status", "checksum_computed",
    "expected_sequence", "tail", "rest" }) do
    keep(f[k])
end
for i = 0, 7 do
    f.count[i] = keep(ProtoField.uint16("ioboard.count." .. i, string.format("Counter %d", i), base.DEC))
end
for i = 0, 127 do
    local mask = bit.lshift(1, i % 8)
    f.di[i] = keep(ProtoField.uint8(string.format("ioboard.di.%03d", i), string.format("DI %03d", i), base.DEC, nil, mask))
    f["do"][i] = keep(ProtoField.uint8(string.format("ioboard.do.%03d", i), string.format("DO %03d", i), base.DEC, nil, mask))
end
for i = 0, 63 do
    f.ai[i] = keep(ProtoField.int16(string.format("ioboard.ai.%02d", i), string.format("AI %02d", i), base.DEC))
    f.ao[i] = keep(ProtoField.int16(string.format("ioboard.ao.%02d", i), string.format("AO %02d", i), base.DEC))
end
proto.fields = fields

local ex = {
    checksum = ProtoExpert.new("ioboard.checksum.bad", "Bad checksum", expert.group.CHECKSUM, expert.severity.ERROR),
    sequence = ProtoExpert.new("ioboard.sequence.gap", "Sequence gap", expert.group.SEQUENCE, expert.severity.WARN),
    size = ProtoExpert.new("ioboard.size.wrong", "Wrong size", expert.group.MALFORMED, expert.severity.ERROR),
    framing = ProtoExpert.new("ioboard.framing.bad", "Bad framing", expert.group.MALFORMED, expert.severity.ERROR),
}
proto.experts = { ex.checksum, ex.sequence, ex.size, ex.framing }

proto.prefs.port = Pref.uint("Board UDP port", 2000, "The UDP port the I/O board listens on")

-- Sequence tracking: the last sequence number of every stream (addresses, ports, layout), taken
-- on the first pass through the capture; what each packet was found to expect is kept per frame,
-- so a second pass (the GUI clicking around) shows the same.
local last_sequence = {}
local expected_of = {}

function proto.init()
    last_sequence = {}
    expected_of = {}
end

local function framed(tvb, offset, size)
    return tvb:len() >= offset + size and tvb(offset, 1):uint() == HEAD and tvb(offset + 2, 1):uint() == HEAD2
        and tvb(offset + size - 1, 1):uint() == TAIL
end

-- How many whole packets of `layout`, from the start, have good framing.
local function framed_run(tvb, layout)
    local n, offset = 0, 0
    while framed(tvb, offset, layout.size) do
        n = n + 1
        offset = offset + layout.size
    end
    return n
end

-- The layout of a datagram: a layout whose size divides the datagram's (the framing decides
-- between several); otherwise the one with the longest run of well-framed packets; otherwise the
-- smallest layout that the datagram falls short of.
local function choose_layout(tvb)
    local len = tvb:len()
    if len == 0 then return nil end
    local best, best_run = nil, -1
    for _, l in ipairs(LAYOUTS) do
        if len % l.size == 0 then
            local run = framed_run(tvb, l)
            if run > best_run then best, best_run = l, run end
        end
    end
    if best then return best end
    for _, l in ipairs(LAYOUTS) do
        local run = framed_run(tvb, l)
        if run > 0 and run > best_run then best, best_run = l, run end
    end
    if best then return best end
    local fit
    for _, l in ipairs(LAYOUTS) do
        if l.size > len and (fit == nil or l.size < fit.size) then fit = l end
    end
    return fit
end

local function sum_bytes(tvb, offset, count)
    local s = 0
    for i = offset, offset + count - 1 do s = s + tvb(i, 1):uint() end
    return s % 256
end

local function add_framing_byte(tree, field, label, range, want)
    local item = tree:add(field, range)
    if range:uint() ~= want then
        item:add_proto_expert_info(ex.framing, string.format("Bad framing: %s is 0x%02x, should be 0x%02x",
            label, range:uint(), want))
        return false
    end
    return true
end

-- One whole packet at `offset`; gives a short text for the Info column.
local function dissect_packet(tvb, pinfo, tree, layout, offset, index)
    local size = layout.size
    local t = tree:add(proto, tvb(offset, size), string.format("%s (%s)", layout.name,
        layout.to_board and "router to board" or "board to router"))

    local good = add_framing_byte(t, f.head, "head", tvb(offset, 1), HEAD)
    local seq = tvb(offset + 1, 1):uint()
    local seq_item = t:add(f.sequence, tvb(offset + 1, 1))
    good = add_framing_byte(t, f.head2, "head2", tvb(offset + 2, 1), HEAD2) and good

    local digital_at, analog_at
    if layout.to_board then
        t:add(f.relay, tvb(offset + 3, 1))
        t:add(f.counters_offset, tvb(offset + 4, 1))
        t:add(f.counters_reset, tvb(offset + 5, 1))
        digital_at, analog_at = offset + 6, offset + 22
    else
        t:add(f.errors, tvb(offset + 3, 1))
        local ct = t:add(proto, tvb(offset + 4, 16), "Counters")
        for i = 0, 7 do ct:add_le(f.count[i], tvb(offset + 4 + 2 * i, 2)) end
        digital_at, analog_at = offset + 20, offset + 36
    end

    local bits = layout.to_board and f["do"] or f.di
    local dt = t:add(f.digital, tvb(digital_at, 16))
    dt:set_text(string.format("Digital %s 000-127: %s", layout.to_board and "outputs" or "inputs",
        tostring(tvb(digital_at, 16):bytes())))
    for i = 0, 127 do dt:add(bits[i], tvb(digital_at + math.floor(i / 8), 1)) end

    if layout.analogs > 0 then
        local values = layout.to_board and f.ao or f.ai
        local at = t:add(proto, tvb(analog_at, 2 * layout.analogs),
            string.format("Analog %s 00-%02d", layout.to_board and "outputs" or "inputs", layout.analogs - 1))
        for i = 0, layout.analogs - 1 do at:add_le(values[i], tvb(analog_at + 2 * i, 2)) end
    end

    local stored = tvb(offset + size - 2, 1):uint()
    local computed = sum_bytes(tvb, offset + 1, size - 3)
    local ck = t:add(f.checksum, tvb(offset + size - 2, 1))
    local ok = stored == computed
    if ok then
        ck:append_text(" [correct]")
    else
        ck:append_text(string.format(" [incorrect, should be 0x%02x]", computed))
        ck:add_proto_expert_info(ex.checksum, string.format("Bad checksum: 0x%02x, should be 0x%02x", stored, computed))
    end
    t:add(f.checksum_status, ok and 1 or 0):set_generated()
    if not ok then t:add(f.checksum_computed, computed):set_generated() end
    good = add_framing_byte(t, f.tail, "tail", tvb(offset + size - 1, 1), TAIL) and good

    -- Only well-framed packets carry a sequence number worth tracking.
    local key = string.format("%s:%d>%s:%d/%s", tostring(pinfo.src), pinfo.src_port, tostring(pinfo.dst),
        pinfo.dst_port, layout.name)
    local frame = expected_of[pinfo.number]
    if not pinfo.visited then
        if frame == nil then
            frame = {}
            expected_of[pinfo.number] = frame
        end
        if good then
            local last = last_sequence[key]
            frame[index] = last and (last + 1) % 256 or false
            last_sequence[key] = seq
        else
            frame[index] = false
        end
    end
    local expected = frame and frame[index]
    local notes = {}
    if expected and expected ~= seq then
        t:add(f.expected_sequence, expected):set_generated()
        seq_item:add_proto_expert_info(ex.sequence, string.format("Sequence gap: expected %d, got %d", expected, seq))
        notes[#notes + 1] = "SEQUENCE GAP"
    end
    if not ok then notes[#notes + 1] = "BAD CHECKSUM" end
    if not good then notes[#notes + 1] = "BAD FRAMING" end
    t:append_text(string.format(", seq %d", seq))
    local info = string.format("seq=%d", seq)
    if #notes > 0 then info = info .. " [" .. table.concat(notes, ", ") .. "]" end
    return info
end

local function dissect(tvb, pinfo, tree)
    local len = tvb:len()
    pinfo.cols.protocol = "IOBOARD"
    local layout = choose_layout(tvb)
    local top = tree:add(proto, tvb(), "I/O board link")
    if layout == nil then
        top:add_proto_expert_info(ex.size, string.format("Wrong size: %d bytes fit no packet layout", len))
        pinfo.cols.info = string.format("%d bytes [WRONG SIZE]", len)
        return len
    end
    local whole = math.floor(len / layout.size)
    top:append_text(string.format(", %s, %s", layout.name, layout.to_board and "router to board" or "board to router"))
    top:add(f.layout, layout.name):set_generated()
    top:add(f.direction, layout.to_board and "router to board" or "board to router"):set_generated()
    top:add(f.packets, whole):set_generated()
    local infos = {}
    for i = 0, whole - 1 do
        infos[#infos + 1] = dissect_packet(tvb, pinfo, top, layout, i * layout.size, i)
    end
    local rest = len - whole * layout.size
    if rest > 0 then
        local item = top:add(f.rest, tvb(whole * layout.size, rest))
        item:add_proto_expert_info(ex.size, string.format("Wrong size: %d bytes left, %s is %d bytes",
            rest, layout.name, layout.size))
        infos[#infos + 1] = string.format("%d of %d bytes [WRONG SIZE]", rest, layout.size)
    end
    pinfo.cols.info = string.format("%s%s %s", whole > 1 and (whole .. " x ") or "", layout.name,
        table.concat(infos, "; "))
    return len
end

function proto.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree)
end

-- Datagrams on other ports: the head bytes, or a whole number of packets with head and tail.
local function heuristic(tvb, pinfo, tree)
    local len = tvb:len()
    if len < 3 or tvb(0, 1):uint() ~= HEAD then return false end
    local likely = tvb(2, 1):uint() == HEAD2
    if not likely and tvb(len - 1, 1):uint() == TAIL then
        for _, l in ipairs(LAYOUTS) do
            if len % l.size == 0 then likely = true end
        end
    end
    if not likely then return false end
    dissect(tvb, pinfo, tree)
    return true
end

local udp_port = DissectorTable.get("udp.port")
local registered_port = proto.prefs.port
udp_port:add(registered_port, proto)

function proto.prefs_changed()
    if registered_port ~= proto.prefs.port then
        udp_port:remove(registered_port, proto)
        registered_port = proto.prefs.port
        udp_port:add(registered_port, proto)
    end
end

proto:register_heuristic("udp", heuristic)
