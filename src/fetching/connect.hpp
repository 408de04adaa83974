// Configuration (default.conf) and the Oracle connection.
#pragma once
#include "kelvane_bind.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelvane::fetching {

inline py::module_ self() { return py::module_::import("kelvane.fetching"); }
inline py::object logger() { return self().attr("logger"); }

struct DatabaseConnector {};

// Switch python-oracledb to Thick mode once per process.
inline void init_oracle_thick_mode(py::object config, py::object db) {
    py::module_ mod = self();
    if (truthy(mod.attr("_ORACLE_THICK_MODE_READY"))) return;
    py::object driver = mod.attr("oracledb");
    if (driver.is_none()) {
        PyErr_SetString(PyExc_ImportError, "oracledb is not installed");
        throw py::error_already_set();
    }
    py::dict kwargs;
    auto read_dir = [&](const char* key) {
        return config.attr("get")(db, key, "fallback"_a = "").attr("strip")();
    };
    py::object lib_dir = read_dir("ORACLE_CLIENT_LIB_DIR");
    py::object config_dir = read_dir("ORACLE_CONFIG_DIR");
    if (truthy(lib_dir)) kwargs["lib_dir"] = lib_dir;
    if (truthy(config_dir)) kwargs["config_dir"] = config_dir;
    driver.attr("init_oracle_client")(**kwargs);
    mod.attr("_ORACLE_THICK_MODE_READY") = true;
    logger().attr("debug")("python-oracledb Thick mode initialized.");
}

// Connection URL with every part escaped; for plain values it reads
// oracle+oracledb://USER:PASSWORD@HOST:PORT/TNSNAME.
inline py::object oracle_url(py::object user, py::object password, py::object host, py::object port,
                             py::object tnsname) {
    auto URL = py::module_::import("sqlalchemy.engine").attr("URL");
    py::object port_number = py::int_(py::str(port));
    return URL.attr("create")("oracle+oracledb", "username"_a = py::str(user),
                              "password"_a = py::str(password), "host"_a = py::str(host),
                              "port"_a = port_number, "database"_a = py::str(tnsname));
}

// Options of a database section whose values no message may show.
inline constexpr const char* kSecretOptions[] = {"PASSWORD"};

// `message` with every trace of the secret values of section `db` replaced by
// ***: each value as written and as interpolated, and, where they stand quoted
// as the configuration parser quotes them in its interpolation errors, the
// rest of a value from each '%' and the names it refers to by %(name)s that
// are no option of the section.
inline py::str without_secrets(py::str message, const py::object& config, const py::object& db) {
    std::vector<std::pair<py::str, py::str>> hidden;  // (text, its replacement)
    const py::str plain_mask("***"), quoted_mask("'***'");
    auto hide = [&](py::object value, bool also_unquoted) {
        if (!PyUnicode_Check(value.ptr()) || py::len(value) == 0) return;
        hidden.emplace_back(py::repr(value), quoted_mask);
        if (also_unquoted) hidden.emplace_back(py::str(value), plain_mask);
    };
    for (const char* option : kSecretOptions) {
        py::object raw = config.attr("get")(db, option, "raw"_a = true, "fallback"_a = py::none());
        if (raw.is_none()) continue;
        hide(raw, true);
        try {
            hide(config.attr("get")(db, option), true);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;  // a value that cannot be interpolated has no such form
        }
        const py::str text(raw);
        const auto size = static_cast<py::ssize_t>(py::len(text));
        auto find = [&](const char* what, py::ssize_t from) {
            return text.attr("find")(what, from).cast<py::ssize_t>();
        };
        for (py::ssize_t at = find("%", 0); at >= 0; at = find("%", at + 1)) {
            hide(text[py::slice(at, size, 1)], false);
            const py::ssize_t close = find(")", at + 2);
            if (truthy(text.attr("startswith")("%(", at)) && close > at + 2) {
                // a reference to another option of the section is no secret
                py::object name = config.attr("optionxform")(text[py::slice(at + 2, close, 1)]);
                if (!truthy(config.attr("has_option")(db, name))) hide(name, false);
            }
        }
    }
    std::stable_sort(hidden.begin(), hidden.end(), [](const auto& a, const auto& b) {
        return py::len(a.first) > py::len(b.first);
    });
    py::object out = message;
    for (const auto& [text, mask] : hidden) out = out.attr("replace")(text, mask);
    return out;
}

inline py::object connect_to_oracle(py::object db) {
    auto configparser = py::module_::import("configparser");
    auto os_path = py::module_::import("os.path");
    py::object config = configparser.attr("ConfigParser")();
    py::object home = os_path.attr("expanduser")("~");
    py::object home_conf = os_path.attr("join")(home, ".kelv", "default.conf");
    py::list paths;
    paths.append("default.conf");
    paths.append(home_conf);
    config.attr("read")(paths);  // a file that cannot be parsed raises here

    if (py::len(config.attr("sections")()) == 0 || !config.contains(db)) {
        logger().attr("error")("数据库配置文件缺失或不完整，请检查default.conf");
        return py::none();
    }
    try {
        py::object host = config.attr("get")(db, "HOST");
        py::object port = config.attr("get")(db, "PORT");
        py::object user = config.attr("get")(db, "USERNAME");
        py::object password = config.attr("get")(db, "PASSWORD");
        py::object tnsname = config.attr("get")(db, "TNSNAME");
        init_oracle_thick_mode(config, db);
        py::object url = oracle_url(user, password, host, port, tnsname);
        py::object engine = self().attr("create_engine")(url, "echo"_a = false);
        py::object conn = engine.attr("connect")();
        conn.attr("info")["kelvane_db_alias"] = db;
        // info is out of reach once the connection is closed; the attribute
        // still names the cache namespace then
        if (PyObject_SetAttrString(conn.ptr(), "_kelvane_db_alias", db.ptr()) != 0) PyErr_Clear();
        logger().attr("debug")(
            without_secrets(py::str(py::str(host) + py::str(" 已连接...")), config, db));
        return conn;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        logger().attr("error")(
            without_secrets(py::str(py::str("数据库连接错误: ") + py::str(e.value())), config, db));
        return py::none();
    }
}

inline void bind_connector(py::module_& m) {
    py::class_<DatabaseConnector>(m, "DatabaseConnector", "数据库连接管理类")
        .def_static("connect_to_oracle", &connect_to_oracle, "db"_a, "连接到Oracle数据库")
        .def_static("_init_oracle_thick_mode", &init_oracle_thick_mode, "config"_a, "db"_a,
                    "Initialize python-oracledb in Thick mode for legacy Oracle compatibility.");
    m.def("conn_to_Oracle", &connect_to_oracle, "db"_a, "连接到Oracle数据库");
}

}  // namespace kelvane::fetching
