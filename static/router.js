// The operator's page: follows the router state live over one event stream, reads the output
// values the installation writes into the process image, forces and releases single signals, and
// stops the router on request.
(function () {
  'use strict';

  const DIGITALS = 128;
  const COUNTERS = 8;
  const STREAM_PATH = '/stream/router';
  // No event for this long while the stream is open: the router is taken as gone.
  const STALE_MS = 2500;
  const RETRY_FIRST_MS = 1000;
  const RETRY_MAX_MS = 5000;
  // Output values live only in the process image; each is one small request, so they are read
  // in rounds with a pause between, a few at a time, and only while the page is visible.
  const OUTPUT_ROUND_PAUSE_MS = 1000;
  const OUTPUT_READERS = 3;

  const pad = (i, n) => String(i).padStart(n, '0');
  const diName = (i) => 'IORSH_DI_' + pad(i, 3);
  const doName = (i) => 'IORSH_DO_' + pad(i, 3);
  const aiName = (i) => 'IORSH_AI_' + pad(i, 2);
  const aiValName = (i) => 'IORSH_AI_VAL_' + pad(i, 2);
  const aoName = (i) => 'IORSH_AO_' + pad(i, 2);

  const $ = (id) => document.getElementById(id);

  // ----- what the page knows -----
  let state = null; // latest router state
  let lastEventAt = 0; // wall clock, for the operator
  let lastEventPerf = 0; // monotonic, for the stale test
  let stopRequestedAt = null;
  const outputs = new Map(); // process image values of the outputs, by name
  const pending = new Map(); // name -> time of a force or release not yet seen in the state

  // ----- value helpers -----
  function truth(v) {
    if (v === null || v === undefined) return false;
    if (typeof v === 'number') return v !== 0;
    if (typeof v === 'string') return v.length > 0;
    if (typeof v === 'boolean') return v;
    if (Array.isArray(v)) return v.length > 0;
    return Object.keys(v).length > 0;
  }
  function isSet(v) {
    return v !== null && v !== undefined;
  }
  function fmtNumber(v) {
    if (!isSet(v)) return '–';
    if (typeof v === 'boolean') return v ? 'true' : 'false';
    if (typeof v !== 'number') return String(v);
    if (Number.isInteger(v)) return String(v);
    const a = Math.abs(v);
    if (a !== 0 && (a >= 1e7 || a < 1e-3)) return v.toExponential(3);
    return String(Math.round(v * 1000) / 1000);
  }
  function fmtAge(ms) {
    if (!isSet(ms)) return '–';
    if (ms < 1000) return ms + ' ms';
    if (ms < 60000) return (ms / 1000).toFixed(1) + ' s';
    if (ms < 3600000) return Math.floor(ms / 60000) + ' min ' + Math.floor((ms % 60000) / 1000) + ' s';
    return (ms / 3600000).toFixed(1) + ' h';
  }
  function fmtAddress(sa) {
    if (!Array.isArray(sa) || sa.length < 2) return '–';
    const host = String(sa[0]);
    return (host.includes(':') ? '[' + host + ']' : host) + ':' + sa[1];
  }
  function clock(t) {
    return new Date(t).toLocaleTimeString([], { hour12: false });
  }
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }
  function describe(name) {
    let m;
    if ((m = /^IORSH_DI_(\d+)$/.exec(name))) return 'digital input ' + Number(m[1]);
    if ((m = /^IORSH_DO_(\d+)$/.exec(name))) return 'digital output ' + Number(m[1]);
    if ((m = /^IORSH_AI_(\d+)$/.exec(name))) return 'analog input ' + Number(m[1]) + ', raw';
    if ((m = /^IORSH_AO_(\d+)$/.exec(name))) return 'analog output ' + Number(m[1]);
    return '';
  }

  // ----- building the grids -----
  function buildBits(grid, nameOf) {
    const frag = document.createDocumentFragment();
    for (let row = 0; row < DIGITALS / 16; row++) {
      const label = document.createElement('span');
      label.className = 'row-label';
      label.textContent = pad(row * 16, 3);
      frag.appendChild(label);
      for (let col = 0; col < 16; col++) {
        const i = row * 16 + col;
        const cell = document.createElement('button');
        cell.type = 'button';
        cell.className = 'cell unknown' + (col === 8 ? ' byte-start' : '');
        cell.dataset.name = nameOf(i);
        cell.dataset.value = '';
        cell.textContent = String(i);
        cell.title = nameOf(i);
        frag.appendChild(cell);
      }
    }
    grid.appendChild(frag);
    return Array.from(grid.querySelectorAll('.cell'));
  }

  const diCells = buildBits($('di-grid'), diName);
  const doCells = buildBits($('do-grid'), doName);
  let aiRows = [];
  let aoRows = [];
  let aiBuiltFor = -1;
  let aoBuiltFor = -1;

  function buildAnalog(grid, count, nameOf, withScaled) {
    grid.textContent = '';
    grid.style.setProperty('--rows', String(Math.min(16, Math.max(count, 1))));
    const rows = [];
    for (let i = 0; i < count; i++) {
      const row = document.createElement('button');
      row.type = 'button';
      row.className = 'arow unknown';
      row.dataset.name = nameOf(i);
      row.title = nameOf(i);
      const idx = document.createElement('span');
      idx.className = 'idx';
      idx.textContent = pad(i, 2);
      const raw = document.createElement('span');
      raw.className = 'raw';
      row.append(idx, raw);
      let scaled = null;
      if (withScaled) {
        scaled = document.createElement('span');
        scaled.className = 'scaled';
        row.appendChild(scaled);
      }
      grid.appendChild(row);
      rows.push({ row, raw, scaled, key: '' });
    }
    return rows;
  }

  // Counters and router details: fixed rows, values filled in.
  function buildKv(list, rows) {
    const cells = {};
    for (const [key, label, title] of rows) {
      const item = document.createElement('div');
      const dt = document.createElement('dt');
      dt.textContent = label;
      if (title) item.title = title;
      const dd = document.createElement('dd');
      item.append(dt, dd);
      list.appendChild(item);
      cells[key] = dd;
    }
    return cells;
  }
  const counterRows = [];
  for (let i = 0; i < COUNTERS; i++) counterRows.push(['IORSH_Count_' + i, 'counter ' + i, 'IORSH_Count_' + i]);
  counterRows.push(['IORSH_ErrorsOut', 'board errors', 'IORSH_ErrorsOut: the board\'s accumulated error count']);
  counterRows.push(['IORSH_IORGetOutputRelay', 'relay byte', 'IORSH_IORGetOutputRelay: relay byte of the last send']);
  const counterCells = buildKv($('counters'), counterRows);
  const detailCells = buildKv($('details'), [
    ['interval', 'send interval', 'least time between two output packets'],
    ['timeout', 'link timeout', 'age of valid data that drops an established link'],
    ['pretimeout', 'warning after', 'age of contact or data above which the router logs a warning'],
    ['persistent_mode', 'persistent', 'whether the router goes on after a link timeout'],
    ['counters_offset', 'counters offset', 'the board with counters'],
    ['verify_checksum', 'checksum check', 'whether input packets must carry a correct checksum'],
    ['seq', 'next sequence', 'sequence number of the next output packet'],
    ['sequence_last', 'last sequence in', 'sequence number of the last valid input packet'],
    ['errors_out_last', 'board error byte', 'the board\'s error count in its last valid packet'],
  ]);

  // ----- rendering -----
  let frameAsked = false;
  function scheduleRender() {
    if (!frameAsked) {
      frameAsked = true;
      requestAnimationFrame(() => {
        frameAsked = false;
        render();
      });
    }
  }

  function paintCell(cell, value, forced, pend) {
    const v = value === undefined ? '' : value ? '1' : '0';
    const key = v + (forced ? 'f' : '') + (pend ? 'p' : '');
    if (cell._key === key) return;
    cell._key = key;
    cell.dataset.value = v;
    cell.classList.toggle('on', v === '1');
    cell.classList.toggle('unknown', v === '');
    cell.classList.toggle('forced', forced);
    cell.classList.toggle('pending', pend);
    cell.title = cell.dataset.name + (v === '' ? ' — not known yet' : ' = ' + v) + (forced ? ' (forced)' : '');
  }

  // A force or release stays marked until the state shows it (or a few seconds have passed).
  function isPending(name, forcedNow, overrideNow) {
    const p = pending.get(name);
    if (!p) return false;
    const seen = p.value === undefined ? !forcedNow : forcedNow && String(overrideNow) === p.value;
    if (seen || performance.now() - p.at > 3000) {
      pending.delete(name);
      return false;
    }
    return true;
  }

  function render() {
    if (!state) return;
    const st = state;
    const mem = st.int_mem || {};
    const ov = st.overrides || {};

    // link
    const link = $('link');
    const live = document.body.classList.contains('live');
    const linkState = !live ? 'unreachable' : st.connected ? 'connected' : 'disconnected';
    link.dataset.state = linkState;
    setText($('link-text'), linkState === 'connected' ? 'board connected'
      : linkState === 'disconnected' ? 'board not connected' : 'router unreachable');
    $('indicator').classList.toggle('lit', live && truth(st.indicator));
    setText($('device'), String(st.device ?? '–'));
    setText($('address'), fmtAddress(st.sockaddr));
    setText($('last-contact'), st.last_recv_t === null ? 'never' : fmtAge(st.last_contact));
    setText($('last-data'), st.last_data_t === null ? 'never' : fmtAge(st.last_data));
    $('last-contact').classList.toggle('warn', st.last_contact > st.pretimeout * 1000);
    $('last-data').classList.toggle('warn', st.last_data > st.pretimeout * 1000);
    setText($('errors-in'), fmtNumber(st.errors_in));
    setText($('errors-out'), fmtNumber(st.errors_out));
    $('errors-in').classList.toggle('warn', st.errors_in > 0);
    $('errors-out').classList.toggle('warn', st.errors_out > 0);
    // The router lists the actions it takes; the stop button is there when "quit" is one of them.
    $('quit').hidden = !(Array.isArray(st.actions) && st.actions.includes('quit'));
    const title = (linkState === 'connected' ? '● ' : '○ ') + 'router ' + (st.device || '') + ' ' + fmtAddress(st.sockaddr);
    if (document.title !== title) document.title = title;

    // digital inputs: the state holds them, forced ones included
    let on = 0;
    let forcedCount = 0;
    for (let i = 0; i < DIGITALS; i++) {
      const name = diName(i);
      const forced = isSet(ov[name]);
      const v = mem[name];
      const known = isSet(v);
      if (known && truth(v)) on++;
      if (forced) forcedCount++;
      paintCell(diCells[i], known ? truth(v) : undefined, forced, isPending(name, forced, ov[name]));
    }
    setText($('di-sum'), on + ' on' + (forcedCount ? ' · ' + forcedCount + ' forced' : ''));

    // digital outputs: a force wins, else the process image's value
    on = 0;
    forcedCount = 0;
    for (let i = 0; i < DIGITALS; i++) {
      const name = doName(i);
      const forced = isSet(ov[name]);
      const v = forced ? ov[name] : outputs.get(name);
      const known = isSet(v);
      if (known && truth(v)) on++;
      if (forced) forcedCount++;
      paintCell(doCells[i], known ? truth(v) : undefined, forced, isPending(name, forced, ov[name]));
    }
    setText($('do-sum'), on + ' on' + (forcedCount ? ' · ' + forcedCount + ' forced' : ''));

    // analog inputs
    const aiCount = Number(st.analog_count) || 0;
    if (aiCount !== aiBuiltFor) {
      aiRows = buildAnalog($('ai-grid'), aiCount, aiName, true);
      aiBuiltFor = aiCount;
    }
    for (let i = 0; i < aiCount; i++) {
      const name = aiName(i);
      const forced = isSet(ov[name]);
      paintAnalog(aiRows[i], mem[name], mem[aiValName(i)], forced, isPending(name, forced, ov[name]));
    }

    // analog outputs, where the board has them
    const aoCount = Number(st.analog_out_count) || 0;
    $('ao-panel').hidden = aoCount === 0;
    if (aoCount !== aoBuiltFor) {
      aoRows = buildAnalog($('ao-grid'), aoCount, aoName, false);
      aoBuiltFor = aoCount;
    }
    forcedCount = 0;
    for (let i = 0; i < aoCount; i++) {
      const name = aoName(i);
      const forced = isSet(ov[name]);
      if (forced) forcedCount++;
      paintAnalog(aoRows[i], forced ? ov[name] : outputs.get(name), undefined, forced, isPending(name, forced, ov[name]));
    }
    setText($('ao-sum'), forcedCount ? forcedCount + ' forced' : '');

    // counters and details
    for (const key of Object.keys(counterCells)) setText(counterCells[key], fmtNumber(mem[key]));
    setText(detailCells.interval, isSet(st.interval) ? fmtNumber(st.interval * 1000) + ' ms' : '–');
    setText(detailCells.timeout, isSet(st.timeout) ? fmtNumber(st.timeout) + ' s' : '–');
    setText(detailCells.pretimeout, isSet(st.pretimeout) ? fmtNumber(st.pretimeout * 1000) + ' ms' : '–');
    setText(detailCells.persistent_mode, st.persistent_mode ? 'yes' : 'no');
    setText(detailCells.counters_offset, fmtNumber(st.counters_offset));
    setText(detailCells.verify_checksum, st.verify_checksum ? 'on' : 'off');
    setText(detailCells.seq, fmtNumber(st.seq));
    setText(detailCells.sequence_last, st.sequence_last === null ? 'none yet' : fmtNumber(st.sequence_last));
    setText(detailCells.errors_out_last, fmtNumber(st.errors_out_last));

    renderForcedList(ov);
    if (popoverName) renderPopoverNow();
  }

  function paintAnalog(r, raw, scaled, forced, isPend) {
    const rawText = fmtNumber(raw);
    const scaledText = r.scaled ? fmtNumber(scaled) : '';
    const key = rawText + '|' + scaledText + (forced ? 'f' : '') + (isPend ? 'p' : '');
    if (r.key === key) return;
    r.key = key;
    r.raw.textContent = rawText;
    r.raw.classList.toggle('zero', raw === 0);
    if (r.scaled) {
      r.scaled.textContent = scaledText;
      r.scaled.classList.toggle('zero', scaled === 0);
    }
    r.row.dataset.value = isSet(raw) ? String(raw) : '';
    r.row.classList.toggle('unknown', !isSet(raw));
    r.row.classList.toggle('forced', forced);
    r.row.classList.toggle('pending', isPend);
    r.row.title = r.row.dataset.name + ' = ' + rawText + (r.scaled ? ', scaled ' + scaledText : '') + (forced ? ' (forced)' : '');
  }

  let forcedListKey = '';
  function renderForcedList(ov) {
    const forced = Object.keys(ov).filter((k) => isSet(ov[k]));
    const key = forced.map((k) => k + '=' + String(ov[k])).join(',');
    if (key === forcedListKey) return;
    forcedListKey = key;
    $('forced-bar').hidden = forced.length === 0;
    const list = $('forced-list');
    list.textContent = '';
    for (const name of forced) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'chip';
      b.dataset.name = name;
      b.title = 'Release ' + name;
      b.textContent = name.replace(/^IORSH_/, '') + ' = ' + fmtNumber(ov[name]) + ' ×';
      list.appendChild(b);
    }
    $('release-all').textContent = forced.length > 1 ? 'Release all ' + forced.length : 'Release';
  }

  // ----- connection state -----
  function setLive(live) {
    document.body.classList.toggle('live', live);
    document.body.classList.toggle('offline', !live && state !== null);
    document.body.classList.remove('waiting');
    const banner = $('banner');
    if (live) {
      banner.hidden = true;
      stopRequestedAt = null;
    } else {
      const since = lastEventAt ? ' Values shown are from ' + clock(lastEventAt) + '.' : '';
      banner.textContent = stopRequestedAt
        ? 'The router has stopped (stop requested from this page at ' + clock(stopRequestedAt) + ').' + since + ' The page reconnects when it runs again.'
        : 'The router does not answer at ' + location.host + ' — retrying.' + since;
      banner.hidden = false;
    }
    if (state) render();
  }

  let source = null;
  let openedAt = 0;
  let retryMs = RETRY_FIRST_MS;
  let retryTimer = null;

  function connect() {
    retryTimer = null;
    source = new EventSource(STREAM_PATH);
    openedAt = performance.now();
    source.onmessage = (ev) => {
      let st;
      try {
        st = RouterJson.parseView(ev.data);
      } catch (e) {
        return;
      }
      if (!st || typeof st !== 'object') return;
      state = st;
      lastEventAt = Date.now();
      lastEventPerf = performance.now();
      retryMs = RETRY_FIRST_MS;
      if (!document.body.classList.contains('live')) {
        setLive(true);
        kickOutputs();
      }
      scheduleRender();
    };
    // The browser would retry by itself only after some failures; retrying here covers them all,
    // the stream that ends when the router stops included.
    source.onerror = () => dropAndRetry();
  }

  function dropAndRetry() {
    if (source) {
      source.onmessage = source.onerror = null;
      source.close();
      source = null;
    }
    if (document.body.classList.contains('live') || document.body.classList.contains('waiting')) setLive(false);
    if (!retryTimer) {
      retryTimer = setTimeout(connect, retryMs);
      retryMs = Math.min(RETRY_MAX_MS, retryMs * 1.5);
    }
  }

  // A stream that stays open but brings nothing is as good as none.
  setInterval(() => {
    if (!source) return;
    const quietSince = Math.max(openedAt, lastEventPerf);
    if (performance.now() - quietSince > STALE_MS) dropAndRetry();
    if (state && lastEventAt) setText($('updated'), 'updated ' + clock(lastEventAt));
  }, 500);

  // ----- output values from the process image -----
  let outputsRunning = false;
  function outputNames() {
    const names = [];
    for (let i = 0; i < DIGITALS; i++) names.push(doName(i));
    const ao = state ? Number(state.analog_out_count) || 0 : 0;
    for (let i = 0; i < ao; i++) names.push(aoName(i));
    return names;
  }
  async function readOutput(name) {
    const r = await fetch('/api2/router/mem/' + name, { cache: 'no-store' });
    if (!r.ok) throw new Error(r.status);
    const v = RouterJson.parseView(await r.text());
    if (isSet(v)) outputs.set(name, v);
  }
  async function outputRound() {
    const names = outputNames();
    let next = 0;
    const reader = async () => {
      while (next < names.length && document.body.classList.contains('live')) {
        await readOutput(names[next++]);
      }
    };
    const readers = [];
    for (let k = 0; k < OUTPUT_READERS; k++) readers.push(reader());
    await Promise.all(readers);
  }
  async function kickOutputs() {
    if (outputsRunning) return;
    outputsRunning = true;
    try {
      while (document.body.classList.contains('live')) {
        if (!document.hidden) {
          await outputRound();
          scheduleRender();
        }
        await new Promise((res) => setTimeout(res, OUTPUT_ROUND_PAUSE_MS));
      }
    } catch (e) {
      // The router went away mid-round; the stream's loss is shown, the next connection restarts this.
    } finally {
      outputsRunning = false;
    }
  }

  // ----- commands -----
  async function command(path) {
    const r = await fetch(path, { cache: 'no-store' });
    if (!r.ok) throw new Error('the router answered ' + r.status);
  }
  function overridePath(name, value) {
    return '/router/override/' + encodeURIComponent(name) + (value === undefined ? '' : '/' + encodeURIComponent(value));
  }
  async function force(name, value) {
    pending.set(name, { value, at: performance.now() });
    scheduleRender();
    try {
      await command(overridePath(name, value));
    } catch (e) {
      pending.delete(name);
      scheduleRender();
      throw e;
    }
  }

  // The router reads an override as one literal: a whole number, a real, true/false.
  const literal = /^[+-]?(\d+\.?\d*([eE][+-]?\d+)?|\.\d+([eE][+-]?\d+)?)$/;
  function analogLiteral(text) {
    const t = text.trim().replace(',', '.');
    return literal.test(t) ? t : null;
  }

  // ----- the force popover -----
  let popoverName = null;
  let popoverAnchor = null;
  const pop = $('popover');

  function openPopover(anchor) {
    const name = anchor.dataset.name;
    popoverName = name;
    popoverAnchor = anchor;
    const analog = /^IORSH_A[IO]_\d+$/.test(name);
    setText($('pop-name'), name);
    $('pop-name').title = describe(name);
    $('pop-digital').hidden = analog;
    $('pop-analog').hidden = !analog;
    setText($('pop-error'), '');
    pop.hidden = false;
    renderPopoverNow();
    const r = anchor.getBoundingClientRect();
    const w = pop.offsetWidth;
    const left = Math.max(8, Math.min(window.scrollX + r.left, window.scrollX + document.documentElement.clientWidth - w - 8));
    pop.style.left = left + 'px';
    pop.style.top = window.scrollY + r.bottom + 6 + 'px';
    if (analog) {
      const input = $('pop-value');
      const ov = state && state.overrides ? state.overrides[name] : null;
      input.value = isSet(ov) ? String(ov) : '';
      input.focus();
      input.select();
    } else {
      pop.querySelector('[data-force]').focus();
    }
  }
  function closePopover() {
    pop.hidden = true;
    popoverName = null;
    if (popoverAnchor) popoverAnchor.focus({ preventScroll: true });
    popoverAnchor = null;
  }
  function renderPopoverNow() {
    const name = popoverName;
    const ov = state && state.overrides ? state.overrides[name] : null;
    let v;
    if (/^IORSH_DI_/.test(name)) v = state && state.int_mem ? state.int_mem[name] : undefined;
    else if (/^IORSH_AI_/.test(name)) v = state && state.int_mem ? state.int_mem[name] : undefined;
    else v = outputs.get(name);
    const text = describe(name) + ': ' + (isSet(ov) ? 'forced to ' + fmtNumber(ov) : 'not forced' + (isSet(v) ? ', now ' + fmtNumber(v) : ''));
    setText($('pop-now'), text);
    pop.classList.toggle('is-forced', isSet(ov));
  }
  async function popoverAction(value) {
    const name = popoverName;
    if (!name) return;
    try {
      await force(name, value);
      closePopover();
    } catch (e) {
      setText($('pop-error'), 'Not sent: ' + e.message);
    }
  }

  for (const grid of [$('di-grid'), $('do-grid'), $('ai-grid'), $('ao-grid')]) {
    grid.addEventListener('click', (ev) => {
      const t = ev.target.closest('[data-name]');
      if (t) openPopover(t);
    });
  }
  pop.querySelectorAll('[data-force]').forEach((b) => b.addEventListener('click', () => popoverAction(b.dataset.force)));
  pop.querySelectorAll('[data-release]').forEach((b) => b.addEventListener('click', () => popoverAction(undefined)));
  $('pop-close').addEventListener('click', closePopover);
  $('pop-analog').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const v = analogLiteral($('pop-value').value);
    if (v === null) {
      setText($('pop-error'), 'Give a number, for example 1200 or 2.5');
      return;
    }
    popoverAction(v);
  });
  document.addEventListener('keydown', (ev) => {
    if (!popoverName) return;
    if (ev.key === 'Escape') {
      closePopover();
      return;
    }
    if (ev.target === $('pop-value')) return;
    if (ev.key === '1' || ev.key === '0') popoverAction(ev.key);
    else if (ev.key === 'r' || ev.key === 'R' || ev.key === 'Delete') popoverAction(undefined);
  });
  document.addEventListener('mousedown', (ev) => {
    if (popoverName && !pop.contains(ev.target) && ev.target !== popoverAnchor) closePopover();
  });

  $('forced-list').addEventListener('click', (ev) => {
    const chip = ev.target.closest('[data-name]');
    if (chip) force(chip.dataset.name, undefined).catch(() => {});
  });
  $('release-all').addEventListener('click', async () => {
    const ov = (state && state.overrides) || {};
    const forced = Object.keys(ov).filter((k) => isSet(ov[k]));
    if (forced.length === 0) return;
    if (forced.length > 1 && !confirm('Release all ' + forced.length + ' forced signals?\n\n' + forced.join(', '))) return;
    for (const name of forced) {
      try {
        await force(name, undefined);
      } catch (e) {
        break;
      }
    }
  });

  $('quit').addEventListener('click', async () => {
    const ok = confirm(
      'Stop the router?\n\nThe router program ends in order: the link to the I/O board stops and ' +
        'no more outputs are sent. It has to be started again on the control computer.');
    if (!ok) return;
    stopRequestedAt = Date.now();
    try {
      await command('/router/action/quit');
    } catch (e) {
      stopRequestedAt = null;
      alert('The stop request did not reach the router: ' + e.message);
    }
  });

  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) kickOutputs();
  });

  connect();
})();
