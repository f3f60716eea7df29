// Reads the Gateway's rendered Gemini replies and relayed Gemini streams with
// the official Google GenAI SDK and prints what the SDK parsed, as one JSON line.
// Usage: node genai_client.mjs <port>
import { GoogleGenAI } from '@google/genai';

const port = process.argv[2];
const client = (scenario) =>
  new GoogleGenAI({ apiKey: 'test-key', httpOptions: { baseUrl: `http://127.0.0.1:${port}/${scenario}` } });
const request = { model: 'gemini-2.5-pro', contents: 'hi' };

function fromResponse(r, text) {
  return {
    text,
    tool_calls: (r.functionCalls ?? []).map((c) => ({ id: c.id ?? '', name: c.name, arguments: JSON.stringify(c.args) })),
    usage: { input: r.usageMetadata?.promptTokenCount ?? 0, output: r.usageMetadata?.candidatesTokenCount ?? 0 },
    finish: r.candidates?.[0]?.finishReason ?? null,
  };
}

async function complete(scenario) {
  const r = await client(scenario).models.generateContent(request);
  return fromResponse(r, r.text ?? '');
}

async function streamed(scenario) {
  let text = '';
  let last = null;
  const calls = [];
  for await (const chunk of await client(scenario).models.generateContentStream(request)) {
    for (const part of chunk.candidates?.[0]?.content?.parts ?? []) {
      if (part.text && !part.thought) text += part.text;
    }
    for (const c of chunk.functionCalls ?? []) calls.push(c);
    last = chunk;
  }
  const out = fromResponse(last, text);
  out.tool_calls = calls.map((c) => ({ id: c.id ?? '', name: c.name, arguments: JSON.stringify(c.args) }));
  return out;
}

const result = {
  gemini_complete: await complete('gemini_complete'),
  gemini_stream_passthrough: await streamed('gemini_stream_passthrough'),
};
console.log(JSON.stringify(result));
