#include "store/transfer.h"

#include "store/write_off_csv.h"

#include "base/csv.h"
#include "db/postgresql/pg_db.h"
#include "store/quantity.h"
#include "db/sqlite/sqlite_db.h"
#include "store/stock_store.h"

#include "base/ascii.h"
#include "base/utf8.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <vector>

namespace stock {

namespace {

struct Column {
    const char* name;
    bool required;
    // The longest value taken: bytes, or characters for an OP.
    std::size_t longest = kMaxImportedCodeBytes;
    bool inCharacters = false;
};

constexpr std::size_t kDescription = kMaxImportedDescriptionBytes;

// One data row, its fields found by column name.
class Row {
public:
    Row(const CsvRecord& record, const std::map<std::string, std::size_t>& columns)
        : record_(record), columns_(columns)
    {
    }

    std::size_t line() const { return record_.line; }

    // The field, or "" when the column is not in the file.
    const std::string& operator[](const std::string& column) const
    {
        static const std::string none;
        const auto it = columns_.find(column);
        return it == columns_.end() ? none : record_.fields[it->second];
    }

    const std::string& required(const std::string& column) const
    {
        const std::string& value = (*this)[column];
        if (value.empty())
            fail("a coluna \"" + column + "\" está vazia");
        return value;
    }

    [[noreturn]] void fail(const std::string& reason) const { throw CsvError(record_.line, reason); }

private:
    const CsvRecord& record_;
    const std::map<std::string, std::size_t>& columns_;
};

// A column name as compared: lower case, and the accents of "código", "descrição", "política"
// taken off, as people write them either way.
std::string columnKey(std::string s)
{
    static const std::pair<const char*, const char*> kAccents[] = {
        {"ó", "o"}, {"Ó", "o"}, {"ç", "c"}, {"Ç", "c"}, {"ã", "a"}, {"Ã", "a"}, {"í", "i"}, {"Í", "i"}};
    for (const auto& [from, to] : kAccents)
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from))
            s.replace(at, std::string_view(from).size(), to);
    for (auto& c : s)
        c = plat::asciiLower(c);
    return s;
}

std::string expectedHeader(const std::vector<Column>& columns)
{
    std::string out;
    for (const auto& c : columns)
        out += (out.empty() ? "" : ";") + std::string(c.name);
    return out;
}

// Column positions from the header row; every required column must be there, no unknown one.
std::map<std::string, std::size_t> readHeader(const CsvRecord& header, const std::vector<Column>& columns)
{
    std::map<std::string, std::size_t> found;
    for (std::size_t i = 0; i < header.fields.size(); ++i) {
        const std::string name = columnKey(header.fields[i]);
        bool known = false;
        for (const auto& c : columns)
            known = known || name == c.name;
        if (!known || found.count(name))
            throw CsvError(header.line, (known ? "coluna repetida no cabeçalho: \"" : "coluna desconhecida no cabeçalho: \"")
                                            + shownText(header.fields[i]) + "\" (esperado: " + expectedHeader(columns) + ")");
        found[name] = i;
    }
    for (const auto& c : columns)
        if (c.required && !found.count(c.name))
            throw CsvError(header.line, "falta a coluna \"" + std::string(c.name)
                                            + "\" no cabeçalho (esperado: " + expectedHeader(columns) + ")");
    return found;
}

std::int32_t branchOf(const Row& row)
{
    const std::string& text = row.required("filial");
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        row.fail("filial inválida: \"" + text + "\" (deve ser um número inteiro)");
    return value;
}

// Remembers the keys seen in the file, so a key given twice is a fault instead of a silent
// "last one wins".
class SeenKeys {
public:
    void add(const Row& row, const std::string& key, const std::string& what)
    {
        const auto [it, added] = lines_.emplace(key, row.line());
        if (!added)
            row.fail(what + " repetido no arquivo (já na linha " + std::to_string(it->second) + ")");
    }

private:
    std::map<std::string, std::size_t> lines_;
};

// What the rows of a file are checked against, read once before them: the products there are,
// with their policy, and those that have balances.
struct Catalogue {
    std::unordered_map<std::string, std::string> policyOf;
    std::unordered_set<std::string> withBalances;
    bool operator==(const Catalogue&) const = default;
};

// A row as it goes into its table: the values in the order of the table's columns.
using Values = std::vector<std::string>;

Values checkProduct(const Catalogue& known, const Row& row, SeenKeys& seen)
{
    const std::string& code = row.required("codigo");
    const std::string& description = row.required("descricao");
    const std::string& unit = row.required("unidade");
    const std::string& policy = row["politica"];
    if (!policy.empty() && policy != kPolicyProject)
        row.fail("política inválida: \"" + policy + "\" (vazia, ou J para estoque por OP)");
    seen.add(row, code, "código " + code);
    const auto it = known.policyOf.find(code);
    if (it != known.policyOf.end() && it->second != policy && known.withBalances.count(code))
        row.fail("a política do produto " + code + " não pode mudar: ele já tem saldos");
    return {code, row["barras"], description, unit, policy};
}

Values checkCostCentre(const Catalogue&, const Row& row, SeenKeys& seen)
{
    const std::int32_t branch = branchOf(row);
    const std::string& code = row.required("codigo");
    const std::string& description = row.required("descricao");
    seen.add(row, std::to_string(branch) + ";" + code, "centro de custo " + code + " da filial " + std::to_string(branch));
    return {std::to_string(branch), code, description};
}

Values checkBalance(const Catalogue& known, const Row& row, SeenKeys& seen)
{
    const std::int32_t branch = branchOf(row);
    const std::string& stockCc = row.required("cc_estoque");
    const std::string& product = row.required("produto");
    const std::string& op = row["op"];
    const std::string& quantityText = row.required("quantidade");
    const auto quantity = parseQuantity(quantityText);
    if (!quantity)
        row.fail("quantidade inválida: \"" + quantityText + "\" (ex.: 12,5 ou 12.5, até 3 decimais)");
    if (*quantity < 0)
        row.fail("quantidade negativa: \"" + quantityText + "\"");
    const auto it = known.policyOf.find(product);
    if (it == known.policyOf.end())
        row.fail("produto " + product + " não cadastrado (importe os produtos antes)");
    const std::string& policy = it->second;
    if (protocol::isProjectPolicy(policy) && op.empty())
        row.fail("OP obrigatória para item com política por projeto (produto " + product + ")");
    if (!protocol::isProjectPolicy(policy) && !op.empty())
        row.fail("o produto " + product + " não tem saldo por OP (só itens com política J)");
    seen.add(row, std::to_string(branch) + ";" + stockCc + ";" + product + ";" + op, "saldo de " + product);
    return {std::to_string(branch), stockCc, product, op, std::to_string(*quantity)};
}

// Where the checked rows go: a row whose key is there already replaces it. A row's values are
// its key's columns, then the others.
struct Target {
    const char* table;
    std::vector<const char*> key;
    std::vector<const char*> others;
    // Of the columns, key's and others', those that hold whole numbers.
    std::vector<bool> whole;
    // Where write-offs change the table (balances): the places they worked on lately, by the
    // columns recentBy (a write-off logs the OP typed, its balance's OP is '' for a product not
    // kept per OP: every OP of a product counts). On PostgreSQL the rows of these places are
    // written last, held only until the commit right after.
    const char* recentlyWrittenOff = nullptr;
    std::vector<const char*> recentBy = {};

    std::vector<const char*> columns() const
    {
        std::vector<const char*> out = key;
        out.insert(out.end(), others.begin(), others.end());
        return out;
    }
    static std::string joined(const std::vector<const char*>& names, const std::string& prefix = {},
                              const char* separator = ", ")
    {
        std::string out;
        for (const char* c : names)
            out += (out.empty() ? "" : separator) + prefix + c;
        return out;
    }
    std::string upsert() const
    {
        std::string set;
        for (const char* c : others)
            set += (set.empty() ? "" : ", ") + std::string(c) + " = excluded." + c;
        return " ON CONFLICT (" + joined(key) + ") DO UPDATE SET " + set;
    }
};

struct TableImport {
    std::vector<Column> columns;
    Values (*check)(const Catalogue&, const Row&, SeenKeys&);
    Target target;
};

TableImport importOf(ImportTable table)
{
    switch (table) {
    case ImportTable::Products:
        return {{{"codigo", true},
                 {"barras", false},
                 {"descricao", true, kDescription},
                 {"unidade", true},
                 {"politica", false}},
                checkProduct,
                {"products", {"code"}, {"barcode", "description", "unit", "policy"}, {false, false, false, false, false}}};
    case ImportTable::CostCentres:
        return {{{"filial", true}, {"codigo", true}, {"descricao", true, kDescription}},
                checkCostCentre,
                {"cost_centres", {"branch", "code"}, {"description"}, {true, false, false}}};
    case ImportTable::Balances:
        break;
    }
    return {{{"filial", true},
             {"cc_estoque", true},
             {"produto", true},
             {"op", false, kMaxOpCharacters, true},
             {"quantidade", true}},
            checkBalance,
            {"balances",
             {"branch", "stock_cc", "product", "op"},
             {"quantity_milli"},
             {true, false, false, false, true},
             "SELECT branch, stock_cc, product FROM write_offs ORDER BY id DESC LIMIT 10000",
             {"branch", "stock_cc", "product"}}};
}

template <class Db>
Catalogue readCatalogue(Db& db, ImportTable table)
{
    Catalogue known;
    if (table == ImportTable::CostCentres)
        return known;
    {
        auto q = db.prepare("SELECT code, policy FROM products");
        while (q.step())
            known.policyOf.emplace(q.text(0), q.text(1));
    }
    if (table == ImportTable::Products) {
        auto q = db.prepare("SELECT DISTINCT product FROM balances");
        while (q.step())
            known.withBalances.insert(q.text(0));
    }
    return known;
}

// A checked file's rows are staged first, in a table of the import's own, before the write
// begins: that locks nothing of the stock. The write (applyRows) then takes them in one short
// transaction, all or nothing, and writes only what changes.

// The staging table of a target: its columns, keyed as the target is.
std::string stagedTable(const Target& target)
{
    return std::string("import_") + target.table;
}

// On SQLite, the write: the staged rows in one statement, a row whose key is there replacing it
// only where a value differs.
std::string applySql(const Target& target)
{
    const auto columns = target.columns();
    std::string changed;
    for (const char* c : target.others)
        changed += (changed.empty() ? "" : " OR ") + std::string(target.table) + "." + c + " IS NOT excluded." + c;
    return "INSERT INTO main." + std::string(target.table) + " (" + Target::joined(columns) + ") SELECT "
           + Target::joined(columns) + " FROM temp." + stagedTable(target) + " WHERE true" + target.upsert()
           + " WHERE " + changed;
}

// On SQLite, a temporary table of the connection's own, in key order (WITHOUT ROWID), so that
// the write goes through the target's index in its order. Written in a transaction of its own
// (unless inside the write already), which takes the write lock of the temporary database only,
// never the stock's: write-offs go on meanwhile. The write's statement is prepared here too, so
// the write lock is held for nothing but running it.
void stageRows(Connection& db, const Target& target, const std::vector<Values>& rows, bool inTransaction)
{
    // A fault leaves the pooled connection as it was, outside any transaction.
    struct Staging {
        Connection& db;
        bool open;
        ~Staging()
        {
            try {
                if (open)
                    db.exec("ROLLBACK");
            } catch (const std::exception&) {
                // The connection's own fault, which the next use of it meets.
            }
        }
    };
    const auto columns = target.columns();
    std::string definition;
    for (std::size_t i = 0; i < columns.size(); ++i)
        definition += std::string(columns[i]) + (target.whole[i] ? " INTEGER, " : " TEXT, ");
    db.exec(("CREATE TEMP TABLE IF NOT EXISTS " + stagedTable(target) + " (" + definition + "PRIMARY KEY ("
             + Target::joined(target.key) + ")) WITHOUT ROWID")
                .c_str());
    if (!inTransaction)
        db.exec("BEGIN");
    Staging staging{db, !inTransaction};
    db.exec(("DELETE FROM temp." + stagedTable(target)).c_str());
    std::string sql = "INSERT INTO temp." + stagedTable(target) + " (" + Target::joined(columns) + ") VALUES (";
    for (std::size_t i = 0; i < columns.size(); ++i)
        sql += (i ? ", ?" : "?") + std::to_string(i + 1);
    sql += ")";
    for (const Values& values : rows) {
        auto q = db.prepare(sql);  // the cached statement, reset when the row is in
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (target.whole[i])
                q.bind(static_cast<int>(i) + 1, static_cast<std::int64_t>(std::stoll(values[i])));
            else
                q.bind(static_cast<int>(i) + 1, values[i]);
        }
        q.run();
    }
    if (!inTransaction) {
        db.exec("COMMIT");
        staging.open = false;
    }
    db.prepare(applySql(target));
}

// Inside the write lock: one statement, the rows whose values change.
void applyRows(Connection& db, const Target& target)
{
    db.prepare(applySql(target)).run();
}

void unstageRows(Connection& db, const Target& target)
{
    db.exec(("DELETE FROM temp." + stagedTable(target)).c_str());
}

// A PostgreSQL array literal of texts: {"a","b \"c\""}.
std::string arrayLiteral(const std::vector<Values>& rows, std::size_t column)
{
    std::size_t size = 2;
    for (const Values& v : rows)
        size += v[column].size() + 3;
    std::string out;
    out.reserve(size);
    out += '{';
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += r ? ",\"" : "\"";
        for (const char c : rows[r][column]) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

std::string matching(const std::vector<const char*>& key, const char* left, const char* right)
{
    std::string match;
    for (const char* k : key)
        match += (match.empty() ? "" : " AND ") + std::string(left) + "." + k + " = " + right + "." + k;
    return match;
}

// On PostgreSQL: a temporary table of the session's own, filled by one statement (the file's
// columns as arrays), each row marked when write-offs worked on its key lately.
void stageRows(pg::Connection& db, const Target& target, const std::vector<Values>& rows, bool)
{
    const auto columns = target.columns();
    const std::string staged = stagedTable(target);
    db.exec("DROP TABLE IF EXISTS pg_temp." + staged);
    db.exec("CREATE TEMP TABLE " + staged + " AS SELECT " + Target::joined(columns) + ", false AS recent FROM "
            + target.table + " WITH NO DATA");
    std::string unnest;
    for (std::size_t i = 0; i < columns.size(); ++i)
        unnest += (i ? ", ?" : "?") + std::to_string(i + 1) + (target.whole[i] ? "::bigint[]" : "::text[]");
    {
        auto q = db.prepare("INSERT INTO " + staged + " SELECT *, false FROM unnest(" + unnest + ")");
        for (std::size_t i = 0; i < columns.size(); ++i)
            q.bind(static_cast<int>(i) + 1, arrayLiteral(rows, i));
        q.run();
    }
    if (target.recentlyWrittenOff)
        db.exec("UPDATE " + staged + " s SET recent = true FROM (SELECT DISTINCT * FROM ("
                + target.recentlyWrittenOff + ") w) w WHERE " + matching(target.recentBy, "s", "w"));
    db.exec("ANALYZE " + staged);
}

// The new rows first, which no write-off can wait for; then the rows whose values change (those
// unchanged are not even locked), the ones write-offs worked on lately last: a write-off waits
// for a balance the file changes only from its row's statement to the commit right after.
void applyRows(pg::Connection& db, const Target& target)
{
    const auto columns = target.columns();
    const std::string list = Target::joined(columns);
    const std::string table = target.table;
    const std::string staged = stagedTable(target);
    const std::string match = matching(target.key, "t", "s");
    db.exec("INSERT INTO " + table + " (" + list + ") SELECT " + Target::joined(columns, "s.") + " FROM " + staged
            + " s WHERE NOT EXISTS (SELECT 1 FROM " + table + " t WHERE " + match + ")" + target.upsert());
    std::string set;
    for (const char* c : target.others)
        set += (set.empty() ? "" : ", ") + std::string(c) + " = s." + c;
    const std::string update = "UPDATE " + table + " t SET " + set + " FROM " + staged + " s WHERE " + match + " AND ("
                               + Target::joined(target.others, "t.") + ") IS DISTINCT FROM ("
                               + Target::joined(target.others, "s.") + ")";
    if (!target.recentlyWrittenOff) {
        db.exec(update);
        return;
    }
    db.exec(update + " AND NOT s.recent");
    db.exec(update + " AND s.recent");
}

void unstageRows(pg::Connection& db, const Target& target)
{
    db.exec("DROP TABLE IF EXISTS pg_temp." + stagedTable(target));
}

// Imports of one database go one at a time: the rows of one are checked against what the one
// before left. SQLite's write lock does it by itself.
void oneImportAtATime(Connection&) {}
void oneImportAtATime(pg::Connection& db)
{
    db.exec("SELECT pg_advisory_xact_lock(" + std::to_string(0x436f6c4950L) + ")");
}

} // namespace

ImportTable importTableNamed(std::string_view name)
{
    if (name == "produtos")
        return ImportTable::Products;
    if (name == "centros")
        return ImportTable::CostCentres;
    return ImportTable::Balances;
}

namespace {

// Each field within its column's length.
void checkLengths(const CsvRecord& record, const std::vector<const Column*>& byPlace)
{
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const Column& c = *byPlace[i];
        const std::size_t length = c.inCharacters ? plat::utf8CharacterCount(record.fields[i]) : record.fields[i].size();
        if (length > c.longest)
            throw CsvError(record.line, "a coluna \"" + std::string(c.name) + "\" tem " + std::to_string(length)
                                            + (c.inCharacters ? " caracteres" : " bytes") + " (até "
                                            + std::to_string(c.longest) + ")");
    }
}

template <class Db>
ImportCount importInto(Db& db, ImportTable table, std::string_view csvText)
{
    const auto records = readCsv(csvText);
    if (records.empty())
        throw CsvError(1, "arquivo vazio: falta o cabeçalho");
    const TableImport import = importOf(table);
    const auto columns = readHeader(records.front(), import.columns);
    std::vector<const Column*> byPlace(records.front().fields.size());
    for (const Column& c : import.columns)
        if (const auto it = columns.find(c.name); it != columns.end())
            byPlace[it->second] = &c;
    const auto checkAll = [&](const Catalogue& known) {
        std::vector<Values> rows;
        rows.reserve(records.size() - 1);
        SeenKeys seen;
        for (std::size_t i = 1; i < records.size(); ++i) {
            const CsvRecord& record = records[i];
            if (record.fields.size() != records.front().fields.size())
                throw CsvError(record.line, "a linha tem " + std::to_string(record.fields.size())
                                                + " campo(s), o cabeçalho tem "
                                                + std::to_string(records.front().fields.size()));
            checkLengths(record, byPlace);
            rows.push_back(import.check(known, Row(record, columns), seen));
        }
        return rows;
    };

    // The rows are checked and staged before the write begins, against the products as they
    // were; the write holds the stock only for as long as it writes.
    const Catalogue before = readCatalogue(db, table);
    std::vector<Values> rows = checkAll(before);
    stageRows(db, import.target, rows, false);
    {
        typename Db::Transaction tx(db);
        oneImportAtATime(db);
        // Another import changed the products meanwhile: checked again, against them as they are.
        if (const Catalogue now = readCatalogue(db, table); !(now == before))
            stageRows(db, import.target, checkAll(now), true);
        applyRows(db, import.target);
        tx.commit();
    }
    unstageRows(db, import.target);
    return {records.size() - 1, csvLines(csvText)};
}

template <class Db>
std::string exportFrom(Db& db, const std::string& since)
{
    std::string out = writeOffCsvHeader();
    auto q = db.prepare("SELECT id, created_at, branch, product, quantity_milli, destination, op, stock_cc, "
                        "COALESCE(write_off_id, ''), collector FROM write_offs WHERE created_at >= ?1 ORDER BY id");
    q.bind(1, since);
    while (q.step())
        out += writeOffCsvLine({q.integer(0), q.text(1), static_cast<std::int32_t>(q.integer(2)), q.text(3),
                                q.integer(4), q.text(5), q.text(6), q.text(7), q.text(8), q.text(9)});
    return out;
}

} // namespace

ImportCount importCsv(Connection& db, ImportTable table, std::string_view csvText)
{
    return importInto(db, table, csvText);
}

ImportCount importCsv(pg::Connection& db, ImportTable table, std::string_view csvText)
{
    return importInto(db, table, csvText);
}

std::string importedText(const ImportCount& count, const std::string& table)
{
    return std::to_string(count.rows) + " linha(s) importada(s) em " + table + " (" + std::to_string(count.lines)
           + " linha(s) lida(s), cabeçalho incluído)";
}

std::string exportWriteOffs(Connection& db, const std::string& since)
{
    return exportFrom(db, since);
}

std::string exportWriteOffs(pg::Connection& db, const std::string& since)
{
    return exportFrom(db, since);
}

} // namespace stock
