/*
 * Runs the records subcommands, which add, update, delete, list, export and import the records of
 * a directory database from the command line. The arguments are parsed into one Options, the
 * database is taken from --db or an options file, and a single function then does the work and
 * returns the exit status. Changes to picked records run inside a batch, so they take effect
 * together or not at all. Messages go to standard error, which leaves standard output free for
 * CSV.
 */
#include "server/app/records_command.h"

#include <CLI/CLI.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/cli_requests.h"
#include "server/app/command_failure.h"
#include "server/records/record_csv_writer.h"
#include "server/records/record_import.h"
#include "server/records/record_selection.h"
#include "server/service/config_text.h"
#include "server/store/directory_open.h"
#include "server/store/postgres/postgres_store.h"

namespace tov::server {
namespace {

// Shared by all subcommands, each of which fills just the members it has options for. The rest
// keep their defaults: a delete, for example, has an empty set list and never skips or replaces.
struct Options {
    std::string database;
    std::string config;
    bool create = false;
    std::vector<std::string> terms;  // positional FIELD=VALUE, or CSV files for import
    std::vector<std::string> set;
    bool all = false;
    bool check = false;
    bool skipExisting = false;
    bool replace = false;
    std::string output;
};

// What the upgrade of an earlier version's tables removed, if anything.
void ReportUpgrade(const DirectoryConnection* store) {
    // A null store is accepted, so the openers can call this before their caller has looked at the
    // result.
    if (store != nullptr && store->DuplicatesRemoved() > 0) {
        std::cerr << "tovdird: the upgrade of the tables removed " << store->DuplicatesRemoved()
                  << " records held twice (the first of each was kept)\n";
    }
}

// A database that must exist already: a mistyped name would otherwise give
// an empty directory that lists nothing.
std::unique_ptr<DirectoryConnection> OpenExisting(const std::string& location, std::string& error) {
    // A file: URI or a PostgreSQL location is not a plain path, so a look at the file system could
    // not tell whether it exists; those go straight to OpenDirectory. Searching backwards from
    // position 0 can match at the start only, which makes this a prefix test.
    if (location.rfind("file:", 0) != 0 && !IsPostgresLocation(location) &&
        !std::filesystem::exists(location)) {
        error = "no database " + location + " (--create makes a new one)";
        return nullptr;
    }
    std::unique_ptr<DirectoryConnection> store = OpenDirectory(location, error);
    // The reason from OpenDirectory is read into the new text before error is replaced.
    if (store == nullptr) error = "cannot open " + HidePassword(location) + ": " + error;
    ReportUpgrade(store.get());
    return store;
}

// A database the command may create, when asked to: else a mistyped name
// would get a new directory of its own, and the records would be lost to
// the server that serves the right one.
std::unique_ptr<DirectoryConnection> OpenOrCreate(const std::string& location, bool create,
                                                  std::string& error) {
    // Without --create the stricter opener applies, so a missing file is an error and not a new
    // directory.
    if (!create) return OpenExisting(location, error);
    std::unique_ptr<DirectoryConnection> store = OpenDirectory(location, error);
    if (store == nullptr) error = "cannot open " + HidePassword(location) + ": " + error;
    ReportUpgrade(store.get());
    return store;
}

// Gives "1 record", but "0 records" and "2 records".
std::string Plural(size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The records the terms pick, from a store inside a batch.
bool Select(DirectoryConnection& store, const std::vector<FieldTerm>& terms,
            std::vector<StoredRecord>& picked, std::string& error) {
    return VisitPicked(
        store, terms,
        [&](const StoredRecord& r) {
            // The records are copied out, so the visit is over before the caller changes any of
            // them.
            picked.push_back(r);
            return true;
        },
        error);
}

int Add(const Options& o) {
    std::vector<FieldTerm> terms;
    std::string error;
    if (!ParseFieldTerms(o.terms, terms, error)) return Fail(error, kExitUsage);
    // Faults in the arguments are found before the database is opened, so a mistyped add with
    // --create makes no file.
    if (!NamesField(terms, RecordField::Kind)) {
        return Fail("a new record needs its kind (kind=primary or kind=secondary)", kExitUsage);
    }
    // Zeroed first, so that fields no term names are empty.
    KindedRecord record{};
    ApplyTerms(terms, record);
    std::unique_ptr<DirectoryConnection> store = OpenOrCreate(o.database, o.create, error);
    if (store == nullptr) return Fail(error);
    // The store refuses a record it holds already.
    if (!store->Insert(record.kind, record.record, error)) return Fail(error);
    std::cerr << "tovdird: added 1 record\n";
    return 0;
}

// Update and delete: the records picked, which must be one unless --all.
int Change(const Options& o, bool remove) {
    std::vector<FieldTerm> pick;
    std::vector<FieldTerm> set;
    std::string error;
    // Both lists are parsed before the store is opened; a bad term therefore ends with the usage
    // status and touches nothing.
    if (!ParseFieldTerms(o.terms, pick, error) || !ParseFieldTerms(o.set, set, error)) {
        return Fail(error, kExitUsage);
    }
    std::unique_ptr<DirectoryConnection> store = OpenExisting(o.database, error);
    // Picking and changing share one batch. Once it has begun, each way out before the commit
    // rolls it back.
    if (store == nullptr || !store->BeginBatch(error)) return Fail(error);
    std::vector<StoredRecord> picked;
    if (!Select(*store, pick, picked, error)) {
        store->RollbackBatch();
        return Fail(error);
    }
    // The number of matches must be known before the first change. Three matches without --all
    // give "3 records match" and change nothing; no match is a failure even with --all.
    if (picked.empty() || (picked.size() > 1 && !o.all)) {
        store->RollbackBatch();
        return Fail(picked.empty() ? "no record matches"
                                   : Plural(picked.size(), "record") +
                                         " match; name more fields to pick one, or give --all");
    }
    for (const StoredRecord& r : picked) {
        // The terms are applied to a copy of the stored record, so fields that --set does not name
        // keep their values. A delete uses the id alone.
        KindedRecord changed{r.kind, r.record};
        ApplyTerms(set, changed);
        const bool ok = remove ? store->Delete(r.id, error)
                               : store->Update(r.id, changed.kind, changed.record, error);
        if (!ok) {
            // Undoes the records already changed in this loop as well.
            store->RollbackBatch();
            return Fail(error);
        }
    }
    if (!store->CommitBatch(error)) return Fail(error);
    std::cerr << "tovdird: " << (remove ? "deleted " : "updated ")
              << Plural(picked.size(), "record") << '\n';
    return 0;
}

// List and export: the records as CSV, primary first, each kind in the
// order of the listing searched (for an export, that of the whole kind).
int Write(const Options& o, std::ostream& out) {
    std::vector<FieldTerm> terms;
    std::string error;
    // The terms are checked before any output, so a usage fault leaves no lone CSV header behind.
    if (!ParseFieldTerms(o.terms, terms, error)) return Fail(error, kExitUsage);
    std::unique_ptr<DirectoryConnection> store = OpenExisting(o.database, error);
    if (store == nullptr) return Fail(error);
    // Written before the search, so a search with no match still gives a valid CSV with its
    // header.
    WriteRecordCsvHeader(out);
    const bool ok = VisitPickedInOneState(
        *store, terms,
        [&](const StoredRecord& r) {
            WriteRecordCsvRow(out, KindedRecord{r.kind, r.record});
            // Tells the visitor whether the stream still accepts output, for instance after a full
            // disk.
            return static_cast<bool>(out);
        },
        error);
    // Output still in the buffer can fail too, so it is pushed out before the stream is tested
    // below.
    out.flush();
    if (!ok) return Fail(error);
    if (!out) return Fail("cannot write the records");
    return 0;
}

int Export(const Options& o) {
    // An empty name or "-" means standard output, which is left open.
    if (o.output.empty() || o.output == "-") return Write(o, std::cout);
    std::ofstream file(o.output, std::ios::binary | std::ios::trunc);
    if (!file) return Fail("cannot write " + o.output + ": " + std::strerror(errno));
    const int status = Write(o, file);
    // Closing may write the last bytes and sets the stream's fail state if that goes wrong. It is
    // looked at only after a success, since Write has already reported any earlier failure.
    file.close();
    if (status == 0 && !file) return Fail("cannot write " + o.output);
    return status;
}

int Import(const Options& o) {
    std::string error;
    std::unique_ptr<DirectoryConnection> store;
    // With --check the store stays null, which tells ImportRecordCsvFiles to read the files
    // without inserting; no database is opened or created.
    if (!o.check) {
        store = OpenOrCreate(o.database, o.create, error);
        if (store == nullptr) return Fail(error);
    }
    std::vector<size_t> counts;
    CsvProblems problems;
    ImportOptions options;
    options.replace = o.replace;
    options.skipDuplicates = o.skipExisting;
    size_t skipped = 0;
    const bool ok = ImportRecordCsvFiles(store.get(), o.terms, options, counts, skipped, problems);
    if (!ok) {
        // These messages are printed as they come, without the "tovdird: " prefix; the summary
        // line after them has it.
        for (const std::string& message : problems.Shown()) std::cerr << message << '\n';
        return Fail(Plural(problems.Count(), "problem") + " found; " +
                    (o.check ? "the files are not sound" : "nothing was imported"));
    }
    size_t total = 0;
    // The counts are in the order of the files given, so the same index finds the file name.
    for (size_t i = 0; i < counts.size(); ++i) {
        std::cerr << "tovdird: " << o.terms[i] << ": " << Plural(counts[i], "record") << '\n';
        total += counts[i];
    }
    if (o.check) {
        std::cerr << "tovdird: checked " << Plural(total, "record") << '\n';
        return 0;
    }
    // The counts include the rows left out: files of 5 and 3 rows with 2 skipped report 6 records
    // imported and 2 skipped.
    std::cerr << "tovdird: imported " << Plural(total - skipped, "record");
    if (o.skipExisting) std::cerr << ", skipped " << skipped << " held already";
    if (o.replace) std::cerr << "; the directory holds these only";
    std::cerr << '\n';
    return 0;
}

// The database of --db, else the one the options file names: --config, or
// the system's when it exists. False with the status to exit with.
bool ResolveDatabase(Options& o, int& status) {
    // A --db on the command line wins, and then no options file is read at all.
    if (!o.database.empty()) return true;
    std::string path = o.config;
    // The system's file is a fallback for a missing --config; when it does not exist either, path
    // stays empty and the command ends with the usage status.
    if (path.empty() && std::filesystem::exists(kSystemConfigFile)) path = kSystemConfigFile;
    if (path.empty()) {
        status = Fail("--db is required, or --config with a file that names db", kExitUsage);
        return false;
    }
    std::string error;
    if (!ReadConfigText(path, "db", o.database, error)) {
        status = Fail(error, kExitUsage);
        return false;
    }
    // A file without a db is valid for the server but gives this command nothing to work on, so it
    // is refused here.
    if (o.database.empty()) {
        status =
            Fail(path + " names no db (the server would serve a directory in memory)", kExitUsage);
        return false;
    }
    return true;
}

}  // namespace

bool IsRecordsCommand(int argc, char** argv) {
    // The word must be the first argument; the count is tested first because argv[1] may be null.
    return argc > 1 && std::strcmp(argv[1], "records") == 0;
}

int RunRecordsCommand(int argc, char** argv) {
    CLI::App app{
        "tovdird records: change the records of a directory database. A record is "
        "picked by FIELD=VALUE terms (the columns of the CSV header); it must be the "
        "only one that matches, unless --all is given."};
    app.name("tovdird records");
    // Exactly one subcommand must be given, which lets the dispatch at the end treat import as the
    // remaining case.
    app.require_subcommand(1);
    Options o;
    // Adds the options that say which database to use. Every subcommand binds them to the same
    // members, so ResolveDatabase need not know which one ran; --create is offered just where a
    // new database makes sense.
    const auto database = [&](CLI::App* command, bool creates) {
        command->add_option("--db", o.database,
                            "The directory: an SQLite database file, or a postgresql:// URI "
                            "(default: the db of the options file)");
        command
            ->add_option("--config", o.config,
                         std::string("Options file of the server, whose db to use (default: ") +
                             kSystemConfigFile + " when it exists)")
            ->check(CLI::ExistingFile);
        if (creates) {
            command->add_flag("--create", o.create,
                              "Make the SQLite database file when it does not exist");
        }
    };
    const char* termsHelp = "FIELD=VALUE terms that pick records (all of them match)";

    CLI::App* add = app.add_subcommand("add", "Add one record, unless it is held already");
    database(add, true);
    add->add_option("fields", o.terms, "FIELD=VALUE for each field of the record; kind is needed")
        ->required();

    CLI::App* update = app.add_subcommand("update", "Change fields of the record picked");
    database(update, false);
    update->add_option("terms", o.terms, termsHelp);
    // A list option would otherwise take all the words after it, so in "--set a=1 b=2" the second
    // would be set and not used to pick. Now each --set takes one value and b=2 stays a picking
    // term.
    update->add_option("--set", o.set, "FIELD=VALUE to give the record (repeatable)")
        ->required()
        ->allow_extra_args(false);
    update->add_flag("--all", o.all, "Change every record that matches");

    CLI::App* remove = app.add_subcommand("delete", "Delete the record picked");
    database(remove, false);
    remove->add_option("terms", o.terms, termsHelp);
    remove->add_flag("--all", o.all, "Delete every record that matches");

    CLI::App* list = app.add_subcommand("list", "Write the records that match as CSV");
    database(list, false);
    list->add_option("terms", o.terms, termsHelp);

    CLI::App* exporting =
        app.add_subcommand("export", "Write every record as CSV that imports to the same records");
    database(exporting, false);
    exporting->add_option("--output", o.output, "File to write (default: standard output)");

    CLI::App* import = app.add_subcommand(
        "import", "Add the records of CSV files, all of them or, on any problem, none");
    database(import, true);
    import->add_option("files", o.terms, "CSV files")->required()->check(CLI::ExistingFile);
    import->add_flag("--check", o.check, "Read and check the files, write nothing");
    import->add_flag("--skip-existing", o.skipExisting,
                     "Leave out, and count, rows equal to a record held or to an earlier row "
                     "(else any such row fails the import)");
    import->add_flag("--replace", o.replace,
                     "Make the directory exactly the records of the files, in one transaction "
                     "(a restore)");

    try {
        // Skips the program's own name, so that "records" stands where the parser expects argv[0].
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws a ParseError for a help request too. Such a request is answered with status
        // 0, and what remains is a usage error.
        if (AnswerCliRequest(app, e, std::cout)) return 0;
        return Fail(e.what(), kExitUsage);
    }
    int status = 0;
    // A checked import reads only its files.
    if (!(import->parsed() && o.check) && !ResolveDatabase(o, status)) {
        return status;
    }
    if (add->parsed()) return Add(o);
    if (update->parsed()) return Change(o, false);
    if (remove->parsed()) return Change(o, true);
    if (list->parsed()) return Write(o, std::cout);
    if (exporting->parsed()) return Export(o);
    return Import(o);
}

}  // namespace tov::server
