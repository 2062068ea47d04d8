#include "integrations/headset/HidReportDescriptor.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace hi {

namespace {

constexpr int kTypes = 3;

int indexOf(HidReportType type) {
    return static_cast<int>(type);
}

bool validType(HidReportType type) {
    const int index = indexOf(type);
    return index >= 0 && index < kTypes;
}

// Item types and tags of the short items.
enum : int { kMain = 0, kGlobal = 1, kLocal = 2 };
enum : int { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC };
enum : int {
    kUsagePage = 0x0,
    kLogicalMin = 0x1,
    kLogicalMax = 0x2,
    kPhysicalMin = 0x3,
    kPhysicalMax = 0x4,
    kUnitExponent = 0x5,
    kUnit = 0x6,
    kReportSize = 0x7,
    kReportId = 0x8,
    kReportCount = 0x9,
    kPush = 0xA,
    kPop = 0xB,
};
enum : int { kUsage = 0x0, kUsageMin = 0x1, kUsageMax = 0x2, kDelimiter = 0xA };

struct Globals {
    std::uint16_t usagePage = 0;
    std::int64_t logicalMin = 0;
    std::int64_t logicalMaxSigned = 0;
    std::int64_t logicalMaxUnsigned = 0;
    std::int64_t physicalMin = 0;
    std::int64_t physicalMaxSigned = 0;
    std::int64_t physicalMaxUnsigned = 0;
    std::uint32_t unitExponent = 0;
    std::uint32_t unit = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

// A usage of the local state: a 16-bit usage takes the usage page in effect at the main item, a
// 32-bit one carries its page.
struct LocalUsage {
    bool hasPage = false;
    std::uint16_t page = 0;
    std::uint16_t min = 0;
    std::uint16_t max = 0;
};

struct Locals {
    std::vector<LocalUsage> usages;
    std::optional<std::uint32_t> usageMin;  // full 32-bit data
    std::optional<std::uint32_t> usageMax;
    std::size_t usageMinSize = 0;
    std::size_t usageMaxSize = 0;
    int delimiterDepth = 0;
    bool delimiterTaken = false;  // the first usage of an open delimiter set is kept
};

// The little-endian data of a short item, as unsigned bits and sign-extended.
std::uint32_t itemData(const std::uint8_t* bytes, std::size_t itemSize) {
    std::uint32_t udata = 0;
    for (std::size_t i = 0; i < itemSize; ++i)
        udata |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return udata;
}

std::int64_t signedItemData(std::uint32_t udata, std::size_t itemSize) {
    if (itemSize == 1)
        return static_cast<std::int8_t>(udata);
    if (itemSize == 2)
        return static_cast<std::int16_t>(udata);
    if (itemSize == 4)
        return static_cast<std::int32_t>(udata);
    return udata;
}

// The byte length of the longest report among the data bits per report id, the id byte counted.
std::uint16_t longestReport(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& reportBits) {
    std::uint16_t longest = 0;
    for (const auto& entry : reportBits)
        longest = std::max<std::uint16_t>(longest,
                                          static_cast<std::uint16_t>((entry.second + 7) / 8 + 1));
    return longest;
}

}  // namespace

class HidDescriptorParser {
  public:
    HidDescriptorResult run(const std::uint8_t* data, std::size_t size);

  private:
    using Field = HidCollection::Field;
    using UsageItem = HidCollection::UsageItem;

    bool fail(std::string reason, std::size_t offset) {
        error_ = fmt::format("{} at byte {}", reason, offset);
        return false;
    }
    HidDescriptorResult refused() const;

    // The descriptor as a whole: its size, its items in order, what must be closed at its end,
    // and the capabilities summed up per collection.
    bool checkSize(const std::uint8_t* data, std::size_t size);
    bool readItems(const std::uint8_t* data, std::size_t size);
    bool skipLongItem(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                      std::size_t offset);
    bool shortItem(std::uint8_t prefix, const std::uint8_t* data, std::size_t size,
                   std::size_t& pos, std::size_t offset);
    bool checkClosed();
    void summarise(HidCollection& collection) const;

    bool item(int type, int tag, std::uint32_t udata, std::int64_t sdata, std::size_t itemSize,
              std::size_t offset);
    bool globalItem(int tag, std::uint32_t udata, std::int64_t sdata, std::size_t offset);
    bool setReportId(std::uint32_t udata, std::size_t offset);
    bool pushGlobals(std::size_t offset);
    bool popGlobals(std::size_t offset);
    bool localItem(int tag, std::uint32_t udata, std::size_t itemSize, std::size_t offset);
    bool delimiter(std::uint32_t udata, std::size_t offset);
    bool mainItem(int tag, std::uint32_t udata, std::size_t offset);
    bool addUsage(std::uint32_t udata, std::size_t itemSize, std::size_t offset);
    bool takeRange(std::size_t offset);

    // A data main item: its bits placed in its report, then (unless constant) its field and the
    // capabilities it adds.
    bool dataItem(HidReportType type, std::uint16_t flags, std::size_t offset);
    bool placeBits(HidReportType type, std::size_t owner, std::size_t offset,
                   std::uint32_t& bitOffset);
    Field makeField(HidReportType type, std::uint16_t flags, std::uint32_t bitOffset) const;
    static void addArrayCaps(HidCollection& collection, const Field& field);
    void addVariableCaps(HidCollection& collection, const Field& field) const;
    static HidButtonCaps buttonCaps(const Field& field, const UsageItem& usage,
                                    std::uint32_t reportCount);
    HidValueCaps valueCaps(const Field& field, const UsageItem& usage,
                           std::uint32_t reportCount) const;

    std::string error_;
    Globals globals_;
    std::vector<Globals> stack_;
    Locals locals_;
    int depth_ = 0;
    std::vector<HidCollection> collections_;
    bool sawReportId_ = false;
    bool sawUnnumberedData_ = false;
    // Per type and report id: the collection that owns the report and its data bits so far.
    std::map<std::pair<int, std::uint8_t>, std::pair<std::size_t, std::uint32_t>> reports_;
};

HidDescriptorResult HidDescriptorParser::run(const std::uint8_t* data, std::size_t size) {
    if (!checkSize(data, size) || !readItems(data, size) || !checkClosed())
        return refused();
    for (auto& collection : collections_)
        summarise(collection);
    HidDescriptorResult result;
    result.ok = true;
    result.collections = std::move(collections_);
    return result;
}

HidDescriptorResult HidDescriptorParser::refused() const {
    HidDescriptorResult result;
    result.ok = false;
    result.error = error_;
    return result;
}

bool HidDescriptorParser::checkSize(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0) {
        error_ = "empty report descriptor";
        return false;
    }
    if (size > kMaxDescriptorBytes) {
        error_ = fmt::format("report descriptor of {} bytes exceeds {}", size, kMaxDescriptorBytes);
        return false;
    }
    return true;
}

bool HidDescriptorParser::readItems(const std::uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t offset = pos;
        const std::uint8_t prefix = data[pos++];
        const bool ok = prefix == 0xFE ? skipLongItem(data, size, pos, offset)
                                       : shortItem(prefix, data, size, pos, offset);
        if (!ok)
            return false;
    }
    return true;
}

bool HidDescriptorParser::skipLongItem(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                                       std::size_t offset) {
    // A long item (prefix 0xFE): its size and tag follow; no long item is defined, so it is
    // skipped.
    if (size - pos < 2)
        return fail("truncated long item", offset);
    const std::size_t length = data[pos];
    pos += 2;
    if (size - pos < length)
        return fail("truncated long item", offset);
    pos += length;
    return true;
}

bool HidDescriptorParser::shortItem(std::uint8_t prefix, const std::uint8_t* data, std::size_t size,
                                    std::size_t& pos, std::size_t offset) {
    static const std::size_t kSizes[4] = {0, 1, 2, 4};
    const std::size_t itemSize = kSizes[prefix & 0x03];
    const int type = (prefix >> 2) & 0x03;
    const int tag = (prefix >> 4) & 0x0F;
    if (size - pos < itemSize)
        return fail("truncated item", offset);
    const std::uint32_t udata = itemData(data + pos, itemSize);
    pos += itemSize;
    if (type == 3)
        return fail("reserved item type", offset);
    return item(type, tag, udata, signedItemData(udata, itemSize), itemSize, offset);
}

bool HidDescriptorParser::checkClosed() {
    if (depth_ != 0) {
        error_ = fmt::format("{} collection(s) left open at the end", depth_);
        return false;
    }
    if (locals_.delimiterDepth != 0) {
        error_ = "delimiter set left open at the end";
        return false;
    }
    if (collections_.empty()) {
        error_ = "no collection";
        return false;
    }
    return true;
}

void HidDescriptorParser::summarise(HidCollection& collection) const {
    collection.numbered_ = sawReportId_;
    for (auto& bits : collection.reportBits_)
        std::sort(bits.begin(), bits.end());
    auto& caps = collection.caps_;
    caps.inputReportByteLength = longestReport(collection.reportBits_[0]);
    caps.outputReportByteLength = longestReport(collection.reportBits_[1]);
    caps.featureReportByteLength = longestReport(collection.reportBits_[2]);
    caps.numberInputButtonCaps = static_cast<std::uint16_t>(collection.buttonCaps_[0].size());
    caps.numberInputValueCaps = static_cast<std::uint16_t>(collection.valueCaps_[0].size());
    caps.numberOutputButtonCaps = static_cast<std::uint16_t>(collection.buttonCaps_[1].size());
    caps.numberOutputValueCaps = static_cast<std::uint16_t>(collection.valueCaps_[1].size());
    caps.numberFeatureButtonCaps = static_cast<std::uint16_t>(collection.buttonCaps_[2].size());
    caps.numberFeatureValueCaps = static_cast<std::uint16_t>(collection.valueCaps_[2].size());
}

bool HidDescriptorParser::item(int type, int tag, std::uint32_t udata, std::int64_t sdata,
                               std::size_t itemSize, std::size_t offset) {
    if (type == kMain)
        return mainItem(tag, udata, offset);
    if (type == kGlobal)
        return globalItem(tag, udata, sdata, offset);
    return localItem(tag, udata, itemSize, offset);
}

bool HidDescriptorParser::globalItem(int tag, std::uint32_t udata, std::int64_t sdata,
                                     std::size_t offset) {
    switch (tag) {
        case kUsagePage:
            if (udata > 0xFFFF)
                return fail("usage page beyond 16 bits", offset);
            globals_.usagePage = static_cast<std::uint16_t>(udata);
            return true;
        case kLogicalMin:
            globals_.logicalMin = sdata;
            return true;
        case kLogicalMax:
            globals_.logicalMaxSigned = sdata;
            globals_.logicalMaxUnsigned = udata;
            return true;
        case kPhysicalMin:
            globals_.physicalMin = sdata;
            return true;
        case kPhysicalMax:
            globals_.physicalMaxSigned = sdata;
            globals_.physicalMaxUnsigned = udata;
            return true;
        case kUnitExponent:
            globals_.unitExponent = udata;
            return true;
        case kUnit:
            globals_.unit = udata;
            return true;
        case kReportSize:
            if (udata == 0 || udata > kMaxFieldBits)
                return fail(
                    fmt::format("report size {} outside 1 to {} bits", udata, kMaxFieldBits),
                    offset);
            globals_.reportSize = udata;
            return true;
        case kReportId:
            return setReportId(udata, offset);
        case kReportCount:
            if (udata > kMaxReportBytes * 8)
                return fail(fmt::format("report count {} too large", udata), offset);
            globals_.reportCount = udata;
            return true;
        case kPush:
            return pushGlobals(offset);
        case kPop:
            return popGlobals(offset);
        default:
            return fail(fmt::format("reserved global item {:#x}", tag), offset);
    }
}

bool HidDescriptorParser::setReportId(std::uint32_t udata, std::size_t offset) {
    if (udata == 0 || udata > 0xFF)
        return fail(fmt::format("report id {} outside 1 to 255", udata), offset);
    if (sawUnnumberedData_)
        return fail("report id after unnumbered reports", offset);
    sawReportId_ = true;
    globals_.reportId = static_cast<std::uint8_t>(udata);
    return true;
}

bool HidDescriptorParser::pushGlobals(std::size_t offset) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxNesting))
        return fail("global stack deeper than the limit", offset);
    stack_.push_back(globals_);
    return true;
}

bool HidDescriptorParser::popGlobals(std::size_t offset) {
    if (stack_.empty())
        return fail("pop without push", offset);
    globals_ = stack_.back();
    stack_.pop_back();
    return true;
}

bool HidDescriptorParser::localItem(int tag, std::uint32_t udata, std::size_t itemSize,
                                    std::size_t offset) {
    switch (tag) {
        case kUsage:
            return addUsage(udata, itemSize, offset);
        case kUsageMin:
            locals_.usageMin = udata;
            locals_.usageMinSize = itemSize;
            return locals_.usageMax ? takeRange(offset) : true;
        case kUsageMax:
            locals_.usageMax = udata;
            locals_.usageMaxSize = itemSize;
            return locals_.usageMin ? takeRange(offset) : true;
        case kDelimiter:
            return delimiter(udata, offset);
        default:
            // Designators and strings do not change how reports are laid out.
            return true;
    }
}

bool HidDescriptorParser::delimiter(std::uint32_t udata, std::size_t offset) {
    if (udata == 1) {
        if (locals_.delimiterDepth != 0)
            return fail("nested delimiter", offset);
        locals_.delimiterDepth = 1;
        locals_.delimiterTaken = false;
    } else if (udata == 0) {
        if (locals_.delimiterDepth == 0)
            return fail("delimiter close without open", offset);
        locals_.delimiterDepth = 0;
    } else {
        return fail("delimiter value other than 0 or 1", offset);
    }
    return true;
}
bool HidDescriptorParser::addUsage(std::uint32_t udata, std::size_t itemSize, std::size_t offset) {
    (void)offset;
    if (locals_.delimiterDepth != 0) {
        // Alternative usages of one control: the first one stands for the set.
        if (locals_.delimiterTaken)
            return true;
        locals_.delimiterTaken = true;
    }
    LocalUsage usage;
    usage.hasPage = itemSize == 4;
    usage.page = static_cast<std::uint16_t>(udata >> 16);
    usage.min = usage.max = static_cast<std::uint16_t>(udata & 0xFFFF);
    locals_.usages.push_back(usage);
    return true;
}

bool HidDescriptorParser::takeRange(std::size_t offset) {
    const std::uint32_t min = *locals_.usageMin;
    const std::uint32_t max = *locals_.usageMax;
    const bool minPage = locals_.usageMinSize == 4;
    const bool maxPage = locals_.usageMaxSize == 4;
    if (minPage != maxPage || (minPage && (min >> 16) != (max >> 16)))
        return fail("usage range over two usage pages", offset);
    if ((min & 0xFFFF) > (max & 0xFFFF))
        return fail("usage minimum above usage maximum", offset);
    LocalUsage usage;
    usage.hasPage = minPage;
    usage.page = static_cast<std::uint16_t>(min >> 16);
    usage.min = static_cast<std::uint16_t>(min & 0xFFFF);
    usage.max = static_cast<std::uint16_t>(max & 0xFFFF);
    locals_.usages.push_back(usage);
    locals_.usageMin.reset();
    locals_.usageMax.reset();
    return true;
}

bool HidDescriptorParser::mainItem(int tag, std::uint32_t udata, std::size_t offset) {
    bool ok = true;
    switch (tag) {
        case kInput:
            ok = dataItem(HidReportType::Input, static_cast<std::uint16_t>(udata & 0x1FF), offset);
            break;
        case kOutput:
            ok = dataItem(HidReportType::Output, static_cast<std::uint16_t>(udata & 0x1FF), offset);
            break;
        case kFeature:
            ok =
                dataItem(HidReportType::Feature, static_cast<std::uint16_t>(udata & 0x1FF), offset);
            break;
        case kCollection:
            if (depth_ >= kMaxNesting)
                return fail(fmt::format("collections nested deeper than {}", kMaxNesting), offset);
            if (depth_ == 0) {
                HidCollection collection;
                if (!locals_.usages.empty()) {
                    const LocalUsage& usage = locals_.usages.front();
                    collection.caps_.usagePage = usage.hasPage ? usage.page : globals_.usagePage;
                    collection.caps_.usage = usage.min;
                } else {
                    collection.caps_.usagePage = globals_.usagePage;
                }
                collections_.push_back(std::move(collection));
            }
            ++depth_;
            break;
        case kEndCollection:
            if (depth_ == 0)
                return fail("end collection without collection", offset);
            --depth_;
            break;
        default:
            return fail(fmt::format("reserved main item {:#x}", tag), offset);
    }
    if (locals_.usageMin || locals_.usageMax) {
        if (ok)
            fail("usage minimum without maximum", offset);
        ok = false;
    }
    if (locals_.delimiterDepth != 0) {
        if (ok)
            fail("delimiter set open at a main item", offset);
        ok = false;
    }
    locals_ = Locals{};
    return ok;
}

bool HidDescriptorParser::dataItem(HidReportType type, std::uint16_t flags, std::size_t offset) {
    if (depth_ == 0)
        return fail("data item outside a collection", offset);
    if (globals_.reportCount == 0)
        return true;
    if (globals_.reportSize == 0)
        return fail("data item without report size", offset);
    if (globals_.reportId == 0)
        sawUnnumberedData_ = true;
    const std::size_t owner = collections_.size() - 1;
    std::uint32_t bitOffset = 0;
    if (!placeBits(type, owner, offset, bitOffset))
        return false;
    if (flags & 0x01)
        return true;  // constant: padding, no usages

    Field field = makeField(type, flags, bitOffset);
    if (field.isArray() && field.logicalMax < field.logicalMin)
        return fail("array with logical maximum below its minimum", offset);
    HidCollection& collection = collections_[owner];
    if (field.isArray())
        addArrayCaps(collection, field);
    else
        addVariableCaps(collection, field);
    collection.fields_.push_back(std::move(field));
    return true;
}

// Appends the item's bits to its report, which the current collection must own: where they start,
// and the report's length in the collection's data bits.
bool HidDescriptorParser::placeBits(HidReportType type, std::size_t owner, std::size_t offset,
                                    std::uint32_t& bitOffset) {
    const auto key = std::make_pair(indexOf(type), globals_.reportId);
    auto found = reports_.find(key);
    if (found == reports_.end())
        found = reports_.emplace(key, std::make_pair(owner, 0u)).first;
    else if (found->second.first != owner)
        return fail(fmt::format("report {} belongs to two collections", globals_.reportId), offset);
    const std::uint64_t bits =
        static_cast<std::uint64_t>(globals_.reportSize) * globals_.reportCount;
    const std::uint64_t total = found->second.second + bits;
    if (total > static_cast<std::uint64_t>(kMaxReportBytes) * 8)
        return fail(
            fmt::format("report {} longer than {} bytes", globals_.reportId, kMaxReportBytes),
            offset);
    bitOffset = found->second.second;
    found->second.second = static_cast<std::uint32_t>(total);

    auto& reportBits = collections_[owner].reportBits_[indexOf(type)];
    auto entry = std::find_if(reportBits.begin(), reportBits.end(),
                              [&](const auto& e) { return e.first == globals_.reportId; });
    if (entry == reportBits.end())
        reportBits.emplace_back(globals_.reportId, static_cast<std::uint32_t>(total));
    else
        entry->second = static_cast<std::uint32_t>(total);
    return true;
}

// The field of the global and local state in effect: a usage without a page takes the usage page,
// a field without usages has usage 0 of it.
HidDescriptorParser::Field HidDescriptorParser::makeField(HidReportType type, std::uint16_t flags,
                                                          std::uint32_t bitOffset) const {
    Field field;
    field.type = type;
    field.reportId = globals_.reportId;
    field.bitOffset = bitOffset;
    field.bitSize = globals_.reportSize;
    field.count = globals_.reportCount;
    field.flags = flags;
    field.logicalMin = globals_.logicalMin;
    field.logicalMax =
        globals_.logicalMin < 0 ? globals_.logicalMaxSigned : globals_.logicalMaxUnsigned;
    field.physicalMin = globals_.physicalMin;
    field.physicalMax =
        globals_.physicalMin < 0 ? globals_.physicalMaxSigned : globals_.physicalMaxUnsigned;
    for (const LocalUsage& usage : locals_.usages)
        field.usages.push_back(
            {usage.hasPage ? usage.page : globals_.usagePage, usage.min, usage.max});
    if (field.usages.empty())
        field.usages.push_back({globals_.usagePage, 0, 0});
    return field;
}

// An array: one button capability per usage (or range), each over all the field's slots.
void HidDescriptorParser::addArrayCaps(HidCollection& collection, const Field& field) {
    const int t = indexOf(field.type);
    for (const auto& usage : field.usages)
        collection.buttonCaps_[t].push_back(buttonCaps(field, usage, field.count));
}

// Variables: each usage (or range) covers the next slots; the last one takes the rest.
void HidDescriptorParser::addVariableCaps(HidCollection& collection, const Field& field) const {
    const int t = indexOf(field.type);
    std::uint32_t slot = 0;
    for (std::size_t i = 0; i < field.usages.size() && slot < field.count; ++i) {
        const auto& usage = field.usages[i];
        const std::uint32_t span = static_cast<std::uint32_t>(usage.max - usage.min) + 1;
        std::uint32_t taken = std::min(span, field.count - slot);
        slot += taken;
        const bool last = i + 1 == field.usages.size() || slot == field.count;
        if (last && slot < field.count) {
            taken += field.count - slot;
            slot = field.count;
        }
        if (field.isButton())
            collection.buttonCaps_[t].push_back(buttonCaps(field, usage, taken));
        else
            collection.valueCaps_[t].push_back(valueCaps(field, usage, taken));
    }
}

HidButtonCaps HidDescriptorParser::buttonCaps(const Field& field, const UsageItem& usage,
                                              std::uint32_t reportCount) {
    HidButtonCaps caps;
    caps.usagePage = usage.page;
    caps.reportId = field.reportId;
    caps.isRange = usage.min != usage.max;
    caps.usageMin = usage.min;
    caps.usageMax = usage.max;
    caps.isArray = field.isArray();
    caps.isAbsolute = (field.flags & 0x04) == 0;
    caps.bitField = field.flags;
    caps.reportCount = static_cast<std::uint16_t>(reportCount);
    return caps;
}

HidValueCaps HidDescriptorParser::valueCaps(const Field& field, const UsageItem& usage,
                                            std::uint32_t reportCount) const {
    HidValueCaps caps;
    caps.usagePage = usage.page;
    caps.reportId = field.reportId;
    caps.isRange = usage.min != usage.max;
    caps.usageMin = usage.min;
    caps.usageMax = usage.max;
    caps.isAbsolute = (field.flags & 0x04) == 0;
    caps.hasNull = (field.flags & 0x40) != 0;
    caps.bitField = field.flags;
    caps.bitSize = static_cast<std::uint16_t>(field.bitSize);
    caps.reportCount = static_cast<std::uint16_t>(reportCount);
    caps.logicalMin = static_cast<std::int32_t>(field.logicalMin);
    caps.logicalMax = static_cast<std::int32_t>(field.logicalMax);
    caps.physicalMin = static_cast<std::int32_t>(field.physicalMin);
    caps.physicalMax = static_cast<std::int32_t>(field.physicalMax);
    caps.units = globals_.unit;
    caps.unitsExponent = globals_.unitExponent;
    return caps;
}

HidDescriptorResult parseReportDescriptor(const std::uint8_t* data, std::size_t size) {
    HidDescriptorParser parser;
    return parser.run(data, size);
}

// ---- HidCollection ---------------------------------------------------------------------------

namespace {
const std::vector<HidButtonCaps> kNoButtonCaps;
const std::vector<HidValueCaps> kNoValueCaps;
}  // namespace

const std::vector<HidButtonCaps>& HidCollection::buttonCaps(HidReportType type) const {
    return validType(type) ? buttonCaps_[indexOf(type)] : kNoButtonCaps;
}

const std::vector<HidValueCaps>& HidCollection::valueCaps(HidReportType type) const {
    return validType(type) ? valueCaps_[indexOf(type)] : kNoValueCaps;
}

std::vector<std::uint8_t> HidCollection::reportIds(HidReportType type) const {
    std::vector<std::uint8_t> ids;
    if (validType(type))
        for (const auto& entry : reportBits_[indexOf(type)])
            ids.push_back(entry.first);
    return ids;
}

std::uint16_t HidCollection::reportLength(HidReportType type, std::uint8_t reportId) const {
    if (!validType(type))
        return 0;
    for (const auto& entry : reportBits_[indexOf(type)])
        if (entry.first == reportId)
            return static_cast<std::uint16_t>((entry.second + 7) / 8 + 1);
    return 0;
}

std::uint32_t HidCollection::maxUsageListLength(HidReportType type, std::uint16_t usagePage) const {
    std::uint32_t length = 0;
    for (const Field& field : fields_) {
        if (field.type != type || !field.isButton())
            continue;
        if (field.isArray()) {
            const bool onPage = std::any_of(
                field.usages.begin(), field.usages.end(),
                [&](const UsageItem& u) { return usagePage == 0 || u.page == usagePage; });
            if (onPage)
                length += field.count;
            continue;
        }
        field.forEachSlot([&](std::uint32_t, const UsageItem& usage) {
            if (usagePage == 0 || usage.page == usagePage)
                ++length;
        });
    }
    return length;
}

template <typename Visit>
void HidCollection::Field::forEachSlot(Visit visit) const {
    std::uint32_t slot = 0;
    for (std::size_t i = 0; i < usages.size() && slot < count; ++i) {
        const UsageItem& item = usages[i];
        const std::uint32_t span = static_cast<std::uint32_t>(item.max - item.min) + 1;
        for (std::uint32_t k = 0; k < span && slot < count; ++k, ++slot) {
            const auto id = static_cast<std::uint16_t>(item.min + k);
            visit(slot, UsageItem{item.page, id, id});
        }
    }
    // Slots beyond the usages repeat the last usage.
    const UsageItem& last = usages.back();
    for (; slot < count; ++slot)
        visit(slot, UsageItem{last.page, last.max, last.max});
}

bool HidCollection::Field::slotOfUsage(std::uint16_t page, std::uint16_t usage,
                                       std::uint32_t& slot) const {
    std::uint64_t pos = 0;
    for (const UsageItem& item : usages) {
        if (pos >= count)
            return false;
        if (item.page == page && usage >= item.min && usage <= item.max) {
            const std::uint64_t found = pos + (usage - item.min);
            if (found >= count)
                return false;
            slot = static_cast<std::uint32_t>(found);
            return true;
        }
        pos += static_cast<std::uint64_t>(item.max - item.min) + 1;
    }
    // The last usage also stands for the slots beyond the usages, the first of which is pos.
    const UsageItem& last = usages.back();
    if (pos < count && last.page == page && last.max == usage) {
        slot = static_cast<std::uint32_t>(pos);
        return true;
    }
    return false;
}

bool HidCollection::Field::usageOfValue(std::int64_t value, UsageItem& usage) const {
    if (value < logicalMin || value > logicalMax)
        return false;
    std::uint64_t index = static_cast<std::uint64_t>(value - logicalMin);
    for (const UsageItem& item : usages) {
        const std::uint64_t span = static_cast<std::uint64_t>(item.max - item.min) + 1;
        if (index < span) {
            const auto id = static_cast<std::uint16_t>(item.min + index);
            usage = {item.page, id, id};
            return true;
        }
        index -= span;
    }
    return false;
}

bool HidCollection::Field::valueOfUsage(std::uint16_t page, std::uint16_t usage,
                                        std::int64_t& value) const {
    std::int64_t index = 0;
    for (const UsageItem& item : usages) {
        if (item.page == page && usage >= item.min && usage <= item.max) {
            value = logicalMin + index + (usage - item.min);
            return value <= logicalMax;
        }
        index += static_cast<std::int64_t>(item.max - item.min) + 1;
    }
    return false;
}

std::uint32_t HidCollection::Field::readSlot(const std::uint8_t* report, std::uint32_t slot) const {
    const std::uint8_t* data = report + 1;
    const std::uint64_t start = bitOffset + static_cast<std::uint64_t>(slot) * bitSize;
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < bitSize; ++i) {
        const std::uint64_t bit = start + i;
        if (data[bit / 8] & (1u << (bit % 8)))
            value |= 1u << i;
    }
    return value;
}

void HidCollection::Field::writeSlot(std::uint8_t* report, std::uint32_t slot,
                                     std::uint32_t value) const {
    std::uint8_t* data = report + 1;
    const std::uint64_t start = bitOffset + static_cast<std::uint64_t>(slot) * bitSize;
    for (std::uint32_t i = 0; i < bitSize; ++i) {
        const std::uint64_t bit = start + i;
        const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
        if (value & (1u << i))
            data[bit / 8] |= mask;
        else
            data[bit / 8] &= static_cast<std::uint8_t>(~mask);
    }
}

std::int64_t HidCollection::Field::signedValue(std::uint32_t raw) const {
    if (logicalMin >= 0 || bitSize >= 32)
        return logicalMin >= 0 ? static_cast<std::int64_t>(raw)
                               : static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
    const std::uint32_t sign = 1u << (bitSize - 1);
    if (raw & sign)
        return static_cast<std::int64_t>(raw) - (static_cast<std::int64_t>(1) << bitSize);
    return raw;
}

HidStatus HidCollection::checkReport(HidReportType type, const std::uint8_t* report,
                                     std::size_t size) const {
    if (!validType(type))
        return HidStatus::InvalidReportType;
    if (report == nullptr || size == 0)
        return HidStatus::InvalidReportLength;
    const std::uint16_t length = reportLength(type, report[0]);
    if (length == 0)
        return HidStatus::IncompatibleReportId;
    if (size < length)
        return HidStatus::InvalidReportLength;
    return HidStatus::Success;
}

HidStatus HidCollection::getUsages(HidReportType type, std::uint16_t usagePage,
                                   const std::uint8_t* report, std::size_t size,
                                   std::vector<std::uint16_t>& usages) const {
    usages.clear();
    const HidStatus status = checkReport(type, report, size);
    if (status != HidStatus::Success)
        return status;
    bool pageFound = false;
    for (const Field& field : fields_) {
        if (field.type != type || field.reportId != report[0] || !field.isButton())
            continue;
        if (!field.isArray()) {
            field.forEachSlot([&](std::uint32_t slot, const UsageItem& usage) {
                if (usage.page != usagePage)
                    return;
                pageFound = true;
                if (field.readSlot(report, slot) != 0)
                    usages.push_back(usage.min);
            });
            continue;
        }
        pageFound =
            pageFound || std::any_of(field.usages.begin(), field.usages.end(),
                                     [&](const UsageItem& u) { return u.page == usagePage; });
        for (std::uint32_t slot = 0; slot < field.count; ++slot) {
            UsageItem usage;
            if (field.usageOfValue(field.signedValue(field.readSlot(report, slot)), usage) &&
                usage.page == usagePage)
                usages.push_back(usage.min);
        }
    }
    return pageFound ? HidStatus::Success : HidStatus::UsageNotFound;
}

const HidCollection::Field* HidCollection::findVariable(HidReportType type, std::uint16_t usagePage,
                                                        std::uint16_t usage, std::uint8_t reportId,
                                                        bool wantButton,
                                                        std::uint32_t& slot) const {
    for (const Field& field : fields_) {
        if (field.type != type || field.isArray() || field.isButton() != wantButton)
            continue;
        if (reportId != 0 && field.reportId != reportId)
            continue;
        if (field.slotOfUsage(usagePage, usage, slot))
            return &field;
    }
    return nullptr;
}

const HidCollection::Field* HidCollection::findArray(HidReportType type, std::uint16_t usagePage,
                                                     std::uint16_t usage, std::uint8_t reportId,
                                                     std::int64_t& value) const {
    for (const Field& field : fields_) {
        if (field.type != type || !field.isArray())
            continue;
        if (reportId != 0 && field.reportId != reportId)
            continue;
        if (field.valueOfUsage(usagePage, usage, value))
            return &field;
    }
    return nullptr;
}

HidStatus HidCollection::changeUsages(HidReportType type, std::uint16_t usagePage,
                                      const std::vector<std::uint16_t>& usages,
                                      std::uint8_t* report, std::size_t size, bool set) const {
    if (!validType(type))
        return HidStatus::InvalidReportType;
    if (report == nullptr || size == 0)
        return HidStatus::InvalidReportLength;
    for (const std::uint16_t usage : usages) {
        std::uint32_t slot = 0;
        std::int64_t value = 0;
        const Field* field = findVariable(type, usagePage, usage, report[0], true, slot);
        const Field* array = field ? nullptr : findArray(type, usagePage, usage, report[0], value);
        const Field* target = field ? field : array;
        if (target == nullptr)
            return report[0] != 0 && (findVariable(type, usagePage, usage, 0, true, slot) ||
                                      findArray(type, usagePage, usage, 0, value))
                       ? HidStatus::IncompatibleReportId
                       : HidStatus::UsageNotFound;
        const std::uint16_t length = reportLength(type, target->reportId);
        if (size < length)
            return HidStatus::InvalidReportLength;
        report[0] = target->reportId;
        if (field) {
            field->writeSlot(report, slot, set ? 1 : 0);
            continue;
        }
        // Arrays: a slot holding the usage's value, else (when setting) the first free slot.
        std::optional<std::uint32_t> holding;
        std::optional<std::uint32_t> free;
        for (std::uint32_t s = 0; s < array->count; ++s) {
            const std::int64_t current = array->signedValue(array->readSlot(report, s));
            UsageItem ignored;
            if (current == value && !holding)
                holding = s;
            else if (!array->usageOfValue(current, ignored) && !free)
                free = s;
        }
        if (set) {
            if (holding)
                continue;
            if (!free)
                return HidStatus::BufferTooSmall;
            array->writeSlot(report, *free, static_cast<std::uint32_t>(value));
        } else {
            if (!holding)
                return HidStatus::UsageNotFound;
            array->writeSlot(report, *holding, 0);
        }
    }
    return HidStatus::Success;
}

HidStatus HidCollection::setUsages(HidReportType type, std::uint16_t usagePage,
                                   const std::vector<std::uint16_t>& usages, std::uint8_t* report,
                                   std::size_t size) const {
    return changeUsages(type, usagePage, usages, report, size, true);
}

HidStatus HidCollection::unsetUsages(HidReportType type, std::uint16_t usagePage,
                                     const std::vector<std::uint16_t>& usages, std::uint8_t* report,
                                     std::size_t size) const {
    return changeUsages(type, usagePage, usages, report, size, false);
}

HidStatus HidCollection::readValue(HidReportType type, std::uint16_t usagePage, std::uint16_t usage,
                                   const std::uint8_t* report, std::size_t size,
                                   const Field*& field, std::uint32_t& raw) const {
    const HidStatus status = checkReport(type, report, size);
    if (status != HidStatus::Success)
        return status;
    std::uint32_t slot = 0;
    field = findVariable(type, usagePage, usage, report[0], false, slot);
    if (field == nullptr)
        return findVariable(type, usagePage, usage, 0, false, slot)
                   ? HidStatus::IncompatibleReportId
                   : HidStatus::UsageNotFound;
    raw = field->readSlot(report, slot);
    return HidStatus::Success;
}

HidStatus HidCollection::getUsageValue(HidReportType type, std::uint16_t usagePage,
                                       std::uint16_t usage, const std::uint8_t* report,
                                       std::size_t size, std::uint32_t& value) const {
    const Field* field = nullptr;
    std::uint32_t raw = 0;
    const HidStatus status = readValue(type, usagePage, usage, report, size, field, raw);
    if (status == HidStatus::Success)
        value = raw;
    return status;
}

HidStatus HidCollection::getScaledUsageValue(HidReportType type, std::uint16_t usagePage,
                                             std::uint16_t usage, const std::uint8_t* report,
                                             std::size_t size, std::int32_t& value) const {
    const Field* field = nullptr;
    std::uint32_t raw = 0;
    const HidStatus status = readValue(type, usagePage, usage, report, size, field, raw);
    if (status != HidStatus::Success)
        return status;
    if (field->logicalMax <= field->logicalMin)
        return HidStatus::BadLogPhyValues;
    const std::int64_t logical = field->signedValue(raw);
    if (logical < field->logicalMin || logical > field->logicalMax)
        return (field->flags & 0x40) ? HidStatus::Null : HidStatus::ValueOutOfRange;
    if (field->physicalMin == 0 && field->physicalMax == 0) {
        value = static_cast<std::int32_t>(logical);
        return HidStatus::Success;
    }
    if (field->physicalMax <= field->physicalMin)
        return HidStatus::BadLogPhyValues;
    const std::int64_t scaled = field->physicalMin + (logical - field->logicalMin) *
                                                         (field->physicalMax - field->physicalMin) /
                                                         (field->logicalMax - field->logicalMin);
    value = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(scaled, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
    return HidStatus::Success;
}

HidStatus HidCollection::setUsageValue(HidReportType type, std::uint16_t usagePage,
                                       std::uint16_t usage, std::uint32_t value,
                                       std::uint8_t* report, std::size_t size) const {
    if (!validType(type))
        return HidStatus::InvalidReportType;
    if (report == nullptr || size == 0)
        return HidStatus::InvalidReportLength;
    std::uint32_t slot = 0;
    const Field* field = findVariable(type, usagePage, usage, report[0], false, slot);
    if (field == nullptr)
        return report[0] != 0 && findVariable(type, usagePage, usage, 0, false, slot)
                   ? HidStatus::IncompatibleReportId
                   : HidStatus::UsageNotFound;
    if (size < reportLength(type, field->reportId))
        return HidStatus::InvalidReportLength;
    report[0] = field->reportId;
    field->writeSlot(report, slot, value);
    return HidStatus::Success;
}

}  // namespace hi
