// Reads the Gateway's rendered replies and translated streams with the official
// Anthropic SDK and prints what the SDK parsed, as one JSON line.
// Usage: node anthropic_client.mjs <port>
import Anthropic from '@anthropic-ai/sdk';

const port = process.argv[2];
const client = (scenario) =>
  new Anthropic({ apiKey: 'test-key', baseURL: `http://127.0.0.1:${port}/${scenario}`, maxRetries: 0 });
const request = { model: 'claude-x', max_tokens: 100, messages: [{ role: 'user', content: 'hi' }] };

function fromMessage(m) {
  return {
    text: m.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
    thinking: m.content.filter((b) => b.type === 'thinking').map((b) => b.thinking).join(''),
    tool_calls: m.content.filter((b) => b.type === 'tool_use')
      .map((b) => ({ id: b.id, name: b.name, arguments: JSON.stringify(b.input) })),
    usage: { input: m.usage.input_tokens, output: m.usage.output_tokens },
    finish: m.stop_reason,
    id: m.id,
  };
}

async function complete(scenario) {
  return fromMessage(await client(scenario).messages.create(request));
}

async function streamed(scenario) {
  const stream = client(scenario).messages.stream(request);
  let text = '';
  stream.on('text', (t) => { text += t; });
  const out = fromMessage(await stream.finalMessage());
  out.streamed_text = text;
  return out;
}

async function cut(scenario) {
  try {
    await client(scenario).messages.stream(request).finalMessage();
    return { failed: false };
  } catch (e) {
    return { failed: true, message: String(e.message ?? e) };
  }
}

const result = {
  messages_complete: await complete('messages_complete'),
  messages_stream_from_chat: await streamed('messages_stream_from_chat'),
  messages_stream_from_gemini: await streamed('messages_stream_from_gemini'),
  messages_stream_cut: await cut('messages_stream_cut'),
};
console.log(JSON.stringify(result));
