// The page side of the desktop shell: window.quorvaneDesktop and the globals through which the shell calls in.
(function () {
    'use strict';

    if (window.top !== window || window.quorvaneDesktop)
        return;
    const internals = window.__qvInternals;
    if (!internals || typeof internals.invoke !== 'function')
        return;
    const invoke = internals.invoke;

    let openListener = null;
    let accountListener = null;
    let windowsListener = null;
    let controlListener = null;
    const waitingBatches = [];

    function listenerOf(value) {
        return typeof value === 'function' ? value : null;
    }

    function ignore() {}

    // A refusal becomes an Error whose code is the lower-case prefix before ": ", or "error".
    function pageError(reason) {
        let message;
        if (typeof reason === 'string')
            message = reason;
        else if (reason && reason.message)
            message = String(reason.message);
        else
            message = String(reason);
        const error = new Error(message);
        const prefix = /^([a-z_]+): /.exec(message);
        error.code = prefix ? prefix[1] : 'error';
        return error;
    }

    function send(command, argument, options) {
        return invoke(command, argument, options).then(undefined, function (reason) {
            throw pageError(reason);
        });
    }

    function bytesOf(data) {
        if (data instanceof Uint8Array)
            return data;
        if (ArrayBuffer.isView(data))
            return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
        if (data instanceof ArrayBuffer)
            return new Uint8Array(data);
        throw new TypeError('writeFile needs bytes (Uint8Array)');
    }

    function answerBytes(answer) {
        if (answer instanceof Uint8Array)
            return answer;
        if (answer instanceof ArrayBuffer)
            return new Uint8Array(answer);
        if (ArrayBuffer.isView(answer))
            return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
        if (Array.isArray(answer))
            return Uint8Array.from(answer);
        throw new TypeError('the answer holds no bytes');
    }

    function cloudBody(request) {
        const body = request.body;
        if (body === undefined || body === null)
            return { bytes: new Uint8Array(0), type: request.contentType || 'application/octet-stream' };
        if (typeof body === 'string')
            return { bytes: new TextEncoder().encode(body), type: request.contentType || 'text/plain; charset=utf-8' };
        if (ArrayBuffer.isView(body) || body instanceof ArrayBuffer)
            return { bytes: bytesOf(body), type: request.contentType || 'application/octet-stream' };
        const json = JSON.stringify(body);
        if (json === undefined)
            throw new TypeError('the body cannot be sent as JSON');
        return { bytes: new TextEncoder().encode(json), type: 'application/json' };
    }

    // The transport may hand a reply frame over as its head and its body, each in an array of its own, the body
    // read straight into its own: it is then the copy, and is not copied again out of an array holding both.
    function isSplitFrame(answer) {
        return Array.isArray(answer) && answer.length === 2 && answer[0] instanceof Uint8Array
            && answer[1] instanceof Uint8Array;
    }

    // The cloud reply frame: status (2 bytes), n (4 bytes), n bytes of header JSON, then the body; big-endian.
    function decodeFrame(answer) {
        const split = isSplitFrame(answer);
        const bytes = split ? answer[0] : answerBytes(answer);
        if (bytes.length < 6)
            throw new RangeError('the reply frame is too short');
        const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        const status = view.getUint16(0);
        const length = view.getUint32(2);
        if (length > bytes.length - 6 || (split && length !== bytes.length - 6))
            throw new RangeError('the reply frame is too short');
        const headers = JSON.parse(new TextDecoder().decode(bytes.subarray(6, 6 + length)));
        const body = split ? answer[1] : bytes.slice(6 + length);
        return {
            status: status,
            headers: headers,
            body: body,
            json: function () {
                return JSON.parse(new TextDecoder().decode(body));
            },
        };
    }

    function defineGlobal(name, value) {
        Object.defineProperty(window, name, { value: value });
    }

    defineGlobal('__qvDesktopWindows', function (event) {
        if (windowsListener)
            windowsListener(event);
    });

    defineGlobal('__qvDesktopControl', function (id, message, session) {
        let replied = false;
        function reply(answer) {
            if (replied)
                return;
            replied = true;
            send('qv_control_reply', { id: id, answer: answer === undefined ? null : answer }).then(undefined, ignore);
        }
        if (!controlListener) {
            replied = true;
            send('qv_control_reply', { id: id, answer: null, missing: true }).then(undefined, ignore);
            return;
        }
        try {
            controlListener(message, session, reply);
        } catch (e) {
            reply({
                jsonrpc: '2.0',
                id: message && message.id !== undefined ? message.id : null,
                error: { code: -32603, message: 'Internal error' },
            });
        }
    });

    defineGlobal('__qvDesktopAccount', function (status) {
        if (accountListener)
            accountListener(status);
    });

    defineGlobal('__qvDesktopOpen', function (paths) {
        if (!Array.isArray(paths) || paths.length === 0)
            return;
        if (openListener)
            openListener(paths.slice());
        else
            waitingBatches.push(paths.slice());
    });

    const desktop = {
        version: 1,
        openDialog: function (options = {}) {
            return send('qv_open_dialog', {
                opts: { multiple: !!options.multiple, filters: options.filters || [], title: options.title || null },
            });
        },
        saveDialog: function (options = {}) {
            return send('qv_save_dialog', {
                opts: {
                    defaultPath: options.defaultPath || null,
                    filters: options.filters || [],
                    title: options.title || null,
                },
            });
        },
        openFolderDialog: function (options = {}) {
            return send('qv_open_folder_dialog', { opts: { title: options.title || null } });
        },
        readFile: function (path) {
            return send('qv_read_file', { path: String(path) }).then(answerBytes);
        },
        writeFile: function (path, data) {
            let bytes;
            let headers;
            try {
                bytes = bytesOf(data);
                headers = { 'x-qv-path': encodeURIComponent(String(path)) };
            } catch (e) {
                return Promise.reject(e);
            }
            return send('qv_write_file', bytes, { headers: headers }).then(function () {
                return undefined;
            });
        },
        stat: function (path) {
            return send('qv_stat', { path: String(path) });
        },
        listDir: function (path) {
            return send('qv_list_dir', { path: String(path) });
        },
        launchFiles: function () {
            return send('qv_launch_files');
        },
        onOpenFiles: function (listener) {
            openListener = listenerOf(listener);
            while (openListener && waitingBatches.length > 0)
                openListener(waitingBatches.shift());
        },
        info: function () {
            return send('qv_info');
        },
        account: Object.freeze({
            status: function () {
                return send('qv_account_status');
            },
            signIn: function () {
                return send('qv_account_sign_in');
            },
            cancel: function () {
                return send('qv_account_cancel');
            },
            signOut: function () {
                return send('qv_account_sign_out');
            },
            openDevicePage: function () {
                return send('qv_account_open_device');
            },
            open: function () {
                return send('qv_account_window');
            },
            closeWindow: function () {
                return send('qv_close_window');
            },
            onChange: function (listener) {
                accountListener = listenerOf(listener);
            },
        }),
        cloud: Object.freeze({
            request: function (request = {}) {
                let body;
                let headers;
                try {
                    body = cloudBody(request);
                    headers = {
                        'x-qv-method': String(request.method || 'GET').toUpperCase(),
                        'x-qv-path': String(request.path || ''),
                        'x-qv-content-type': String(body.type),
                    };
                } catch (e) {
                    return Promise.reject(e);
                }
                return send('qv_cloud_request', body.bytes, { headers: headers, answer: 'frame' }).then(decodeFrame);
            },
        }),
        windows: Object.freeze({
            open: function (options = {}) {
                const paths = options.paths || [];
                if (!Array.isArray(paths))
                    throw new TypeError('paths must be a list');
                return send('qv_windows_open', {
                    args: {
                        app: String(options.app || ''),
                        paths: paths.map(function (path) {
                            return String(path);
                        }),
                        search: String(options.search || ''),
                    },
                });
            },
            list: function () {
                return send('qv_windows_list');
            },
            focus: function (id) {
                return send('qv_windows_focus', { id: String(id) });
            },
            focusHub: function () {
                return send('qv_windows_focus_hub');
            },
            closeSelf: function () {
                return send('qv_close_window');
            },
            onChange: function (listener) {
                windowsListener = listenerOf(listener);
            },
        }),
        control: Object.freeze({
            start: function () {
                return send('qv_control_start');
            },
            stop: function () {
                return send('qv_control_stop');
            },
            server: function () {
                return send('qv_control_server');
            },
            newToken: function () {
                return send('qv_control_new_token');
            },
            dropSession: function (id) {
                return send('qv_control_drop_session', { id: String(id) });
            },
            onRequest: function (listener) {
                controlListener = listenerOf(listener);
            },
        }),
        updates: Object.freeze({
            status: function () {
                return send('qv_updates_status');
            },
            check: function () {
                return send('qv_updates_check');
            },
            setAuto: function (on) {
                return send('qv_updates_set_auto', { on: !!on });
            },
        }),
    };

    const flags = window.__qvShellFlags || {};
    if (flags.account === false) {
        delete desktop.account;
        delete desktop.cloud;
    }
    if (flags.suite !== true) {
        delete desktop.windows;
        delete desktop.control;
    }

    Object.defineProperty(window, 'quorvaneDesktop', { value: Object.freeze(desktop), enumerable: true });

    document.addEventListener('fullscreenchange', function () {
        send('qv_set_fullscreen', { on: !!document.fullscreenElement }).then(undefined, ignore);
    });
})();
