// Talks to a service's loopback interface (the real one or the stand-in) for the contract checks.
import http from 'node:http';

export function serviceClient(baseUrl) {
  const base = new URL(baseUrl);
  // Answers { status, headers, text, json } (json undefined when the body is not JSON).
  function request(method, path, body = undefined, headers = {}) {
    return new Promise((resolve, reject) => {
      const payload = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
      const allHeaders = { ...headers };
      if (payload !== undefined) {
        allHeaders['Content-Type'] ??= 'application/json';
        allHeaders['Content-Length'] = Buffer.byteLength(payload);
      }
      const req = http.request(new URL(path, base), { method, headers: allHeaders, timeout: 40_000 }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = JSON.parse(text);
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
      });
      req.on('timeout', () => req.destroy(new Error(`${method} ${path}: no answer`)));
      req.on('error', reject);
      if (payload !== undefined) req.write(payload);
      req.end();
    });
  }
  return {
    request,
    // The envelope of a control action; fails unless HTTP 200 with a JSON body.
    async core(action, params) {
      const r = await request('POST', '/core', params === undefined ? { action } : { action, params });
      if (r.status !== 200 || r.json === undefined) throw new Error(`/core ${action}: HTTP ${r.status} ${r.text}`);
      return r.json;
    },
    async exec(action, params) {
      const r = await request('POST', '/api/exec', params === undefined ? { action } : { action, params });
      if (r.status !== 200 || r.json === undefined) throw new Error(`/api/exec ${action}: HTTP ${r.status} ${r.text}`);
      return r.json;
    },
    api(method, path, body) {
      const params = { method, path };
      if (body !== undefined) params.body = body;
      return this.exec('api_request', params);
    },
  };
}
