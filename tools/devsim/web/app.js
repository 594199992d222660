// The workbench page: the state once from /api/state, then every change from the event stream
// /api/events, applied on top of it. Changes go through the API with the token.
'use strict';

// The request kinds faults apply to and the statuses' meanings come with the state.
let KINDS = [];
let STATUS_TEXT = {};
const TAIL_ROWS = 400;
const LIT_MS = 4000;
const RATE_SECONDS = 300;

const token = document.querySelector('meta[name="zelnet-token"]').content ||
  new URLSearchParams(location.hash.slice(1)).get('token') || '';

const view = {
  devices: new Map(),      // name -> {cells, chars, memory}
  connections: new Map(),  // id -> connection as in /api/state
  faults: [],
  rate: [],
  stream: null,
};

const $ = (id) => document.getElementById(id);
function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}
const hex2 = (n) => n.toString(16).toUpperCase().padStart(2, '0');
const printable = (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.');
const clock = (iso) => (iso ? iso.slice(11, 23) : '');

async function api(method, path, body) {
  const init = {method, headers: {}};
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.headers['Authorization'] = 'Bearer ' + token;
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  const reply = await response.json();
  if (!response.ok) throw new Error(reply.error || 'HTTP ' + response.status);
  return reply;
}

// --- devices and their memory -------------------------------------------------------------
function buildDevice(device) {
  const cells = [], chars = [];
  const grid = el('table', {class: 'grid', 'data-device': device.name});
  for (let row = 0; row < 64; ++row) {
    const tr = el('tr', {}, el('td', {class: 'addr'}, (row * 16).toString(16).padStart(3, '0')));
    const ascii = el('td', {class: 'ascii'});
    for (let col = 0; col < 16; ++col) {
      const address = row * 16 + col;
      const cell = el('td', {class: 'cell', 'data-addr': String(address)}, '00');
      const ch = el('span', {class: 'ch', 'data-addr': String(address)}, '.');
      cells.push(cell);
      chars.push(ch);
      tr.append(cell);
      ascii.append(ch);
    }
    tr.append(ascii);
    grid.append(tr);
  }
  const name = encodeURIComponent(device.name);
  const box = el('div', {class: 'device', id: 'device-' + device.name},
    el('h3', {}, device.name),
    el('div', {class: 'facts'},
      'hwid ', el('code', {class: 'hwid'}, device.hwid), ' · login: ',
      device.login === 'secret' ? 'secret required' : 'any login accepted', ' · ',
      el('a', {href: '/api/devices/' + name + '/memory', download: device.name + '.bin'},
        'download memory')),
    grid);
  $('devices').append(box);
  view.devices.set(device.name, {cells, chars});
  $('write-device').append(el('option', {value: device.name}, device.name));
  $('filter-device').append(el('option', {value: device.name}, device.name));
}

function setByte(device, address, value) {
  const d = view.devices.get(device);
  if (!d) return;
  d.cells[address].textContent = hex2(value);
  d.chars[address].textContent = printable(value);
}

function showMemory(device) {
  for (let i = 0; i < 1024; ++i) setByte(device.name, i, parseInt(device.memory.substr(2 * i, 2), 16));
}

function onWrite(w) {
  const d = view.devices.get(w.device);
  if (!d) return;
  const who = w.conn === 0 ? 'the web page' : 'conn ' + w.conn;
  for (let i = 0; i < w.length; ++i) {
    const address = w.address + i;
    setByte(w.device, address, parseInt(w.hex.substr(2 * i, 2), 16));
    for (const e of [d.cells[address], d.chars[address]]) {
      e.classList.add('lit', 'seen');
      e.dataset.writer = who;
      e.title = 'written by ' + who + ' at ' + clock(w.at);
      clearTimeout(e.litTimer);
      e.litTimer = setTimeout(() => e.classList.remove('lit'), LIT_MS);
    }
  }
}

// --- connections --------------------------------------------------------------------------
function renderConnections() {
  const body = $('connections').tBodies[0];
  body.replaceChildren();
  for (const c of [...view.connections.values()].sort((a, b) => a.id - b.id)) {
    const requests = Object.entries(c.requests || {}).map(([k, n]) => k + ' ' + n).join(', ');
    const last = c.last_request
      ? c.last_request.kind + ' → ' + c.last_request.status + ' at ' + clock(c.last_request.at) : '';
    body.append(el('tr', {'data-conn': String(c.id)},
      el('td', {}, String(c.id)), el('td', {}, c.peer), el('td', {}, clock(c.since)),
      el('td', {}, c.device), el('td', {}, c.logged_in ? 'yes' : 'no'), el('td', {}, requests),
      el('td', {}, last), el('td', {}, String(c.faults_drawn || 0))));
  }
}

let renderQueued = false;
function queueRender() {
  if (renderQueued) return;
  renderQueued = true;
  requestAnimationFrame(() => { renderQueued = false; renderConnections(); });
}

function onRequest(r) {
  const c = view.connections.get(r.conn);
  if (c) {
    c.device = r.device;
    c.logged_in = r.logged_in;
    c.requests = c.requests || {};
    c.requests[r.kind] = (c.requests[r.kind] || 0) + 1;
    c.last_request = {kind: r.kind, status: r.status, at: r.at};
    queueRender();
  }
  const bad = r.status !== 0 && r.status !== 10;
  addTail(r, el('tr', {class: bad ? 'status-bad' : ''},
    el('td', {}, clock(r.at)), el('td', {}, String(r.conn)), el('td', {}, r.device),
    el('td', {}, r.kind),
    el('td', {}, r.status + (STATUS_TEXT[r.status] ? ' ' + STATUS_TEXT[r.status] : ''))));
}

function onFault(f) {
  const c = view.connections.get(f.conn);
  if (c) { c.faults_drawn = (c.faults_drawn || 0) + 1; queueRender(); }
  addTail({conn: f.conn, device: c ? c.device : '', kind: f.kind},
    el('tr', {class: 'fault'}, el('td', {}, clock(f.at)), el('td', {}, String(f.conn)),
      el('td', {}, c ? c.device : ''), el('td', {}, f.kind), el('td', {}, 'fault ' + f.fault)));
}

// --- the tail of requests -----------------------------------------------------------------
function matches(row) {
  const device = $('filter-device').value, kind = $('filter-kind').value;
  const conn = $('filter-conn').value;
  return (!device || row.dataset.device === device) && (!kind || row.dataset.kind === kind) &&
    (!conn || row.dataset.conn === conn);
}

function addTail(what, row) {
  row.dataset.conn = String(what.conn);
  row.dataset.device = what.device || '';
  row.dataset.kind = what.kind;
  row.hidden = !matches(row);
  const body = $('tail').tBodies[0];
  body.prepend(row);
  while (body.rows.length > TAIL_ROWS) body.lastElementChild.remove();
}

function refilter() {
  for (const row of $('tail').tBodies[0].rows) row.hidden = !matches(row);
}

// --- the chart ----------------------------------------------------------------------------
function drawChart() {
  const canvas = $('chart'), g = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, pad = 30;
  g.clearRect(0, 0, w, h);
  const top = Math.max(1, ...view.rate);
  g.fillStyle = '#90a4ae';
  const step = (w - pad) / RATE_SECONDS;
  view.rate.forEach((n, i) => {
    const x = pad + (RATE_SECONDS - view.rate.length + i) * step;
    const bar = (h - 14) * n / top;
    g.fillRect(x, h - 14 - bar, Math.max(1, step - 0.5), bar);
  });
  g.fillStyle = '#555';
  g.font = '11px sans-serif';
  g.fillText(String(top), 2, 10);
  g.fillText('0', 2, h - 14);
  g.fillText('-5 min', pad, h - 2);
  g.fillText('now', w - 24, h - 2);
}

// --- faults -------------------------------------------------------------------------------
function renderFaults() {
  const list = $('fault-list');
  list.replaceChildren();
  if (view.faults.length === 0) list.append(el('li', {class: 'none'}, 'none'));
  view.faults.forEach((rule, i) => {
    const remove = el('button', {type: 'button', class: 'fault-remove', 'data-index': String(i)},
      'remove');
    remove.disabled = !token;
    remove.addEventListener('click', () => changeFaults(view.faults.filter((_, j) => j !== i)));
    list.append(el('li', {'data-fault': rule.fault},
      el('code', {}, rule.fault), ' on ' + rule.on.join(', '), remove));
  });
}

async function changeFaults(rules) {
  const result = $('fault-result');
  try {
    const reply = await api('PUT', '/api/faults', {faults: rules});
    view.faults = reply.faults;
    renderFaults();
    result.className = 'result';
    result.textContent = 'faults in force: ' + (reply.faults.length || 'none');
  } catch (e) {
    result.className = 'result error';
    result.textContent = e.message;
  }
}

// --- start --------------------------------------------------------------------------------
function setupControls(state) {
  KINDS = state.fault_kinds;
  STATUS_TEXT = state.statuses;
  for (const kind of KINDS) {
    const box = el('input', {type: 'checkbox', value: kind, id: 'on-' + kind});
    box.checked = true;
    $('fault-on').append(el('label', {}, box, ' ' + kind));
    $('filter-kind').append(el('option', {value: kind}, kind));
  }
  $('filter-kind').append(el('option', {value: 'keep-alive'}, 'keep-alive'));
  for (const id of ['filter-device', 'filter-kind', 'filter-conn'])
    $(id).addEventListener('input', refilter);
  $('fault-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const on = KINDS.filter((k) => $('on-' + k).checked);
    const fault = $('fault-kind').value + ':' + $('fault-value').value.trim();
    changeFaults([...view.faults, {fault, on}]);
  });
  $('write-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const result = $('write-result');
    const device = $('write-device').value;
    try {
      const reply = await api('POST', '/api/devices/' + encodeURIComponent(device) + '/memory',
        {address: Number($('write-address').value), hex: $('write-hex').value.trim()});
      result.className = 'result';
      result.textContent = 'wrote ' + reply.length + ' bytes at ' + reply.address;
    } catch (e) {
      result.className = 'result error';
      result.textContent = e.message;
    }
  });
  $('access').textContent = token ? 'changes allowed' : 'read only: open the page with #token=…';
  for (const e of document.querySelectorAll('#controls button, #controls input, #controls select'))
    e.disabled = !token;
}

async function load() {
  const state = await api('GET', '/api/state');
  if (view.devices.size === 0) {
    setupControls(state);
    state.devices.forEach(buildDevice);
  }
  state.devices.forEach(showMemory);
  view.connections = new Map(state.connections.map((c) => [c.id, c]));
  view.faults = state.faults;
  view.rate = state.rate;
  $('total').textContent = state.requests + ' requests';
  renderConnections();
  renderFaults();
  drawChart();
  listen(state.seq);
}

function listen(from) {
  if (view.stream) view.stream.close();
  const stream = new EventSource('/api/events?from=' + from);
  view.stream = stream;
  const on = (type, handler) =>
    stream.addEventListener(type, (e) => handler(JSON.parse(e.data)));
  stream.onopen = () => { $('link').textContent = 'live'; $('link').className = 'badge live'; };
  stream.onerror = () => { $('link').textContent = 'reconnecting'; $('link').className = 'badge down'; };
  on('request', onRequest);
  on('write', onWrite);
  on('fault', onFault);
  on('open', (o) => {
    view.connections.set(o.conn, {id: o.conn, peer: o.peer, since: o.at, device: o.device,
      logged_in: false, requests: {}, faults_drawn: 0});
    queueRender();
  });
  on('close', (c) => { view.connections.delete(c.conn); queueRender(); });
  on('faults', (f) => { view.faults = f.faults; renderFaults(); });
  on('tick', (t) => {
    view.rate.push(t.requests);
    if (view.rate.length > RATE_SECONDS) view.rate.shift();
    $('total').textContent = t.total + ' requests';
    drawChart();
  });
  // Too far behind: what was missed is in the state.
  on('lost', () => { stream.close(); load(); });
}

load().catch((e) => { $('link').textContent = 'error: ' + e.message; $('link').className = 'badge down'; });
